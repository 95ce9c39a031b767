#!/usr/bin/env bash
# Checks the 32-bit binaries' export and import tables:
#  - Vexa_EncMgr.dll exports ordinals 1..8 (base 1) with no names, under the
#    module name Vexa_EncMgr.dll;
#  - Vexa_Log.dll exports ordinals 1 and 2 with no names;
#  - Vexa_EncMgr.dll imports Vexa_Log.dll by ordinal (1 and 2) only;
#  - nothing imports a MinGW runtime DLL.
set -euo pipefail
BIN="$1"
OBJDUMP="${2:-i686-w64-mingw32-objdump}"
fail=0
check_exports() {  # file module-name count
  local dump
  dump="$("$OBJDUMP" -p "$BIN/$1")"
  local name base count names
  name="$(sed -n 's/^Name[[:space:]]*[0-9a-f]* \(.*\)$/\1/p' <<<"$dump" | head -1)"
  # objdump prints these counts in hexadecimal.
  base="$(awk '/^Ordinal Base/{print $3; exit}' <<<"$dump")"
  count="$(awk -F'\t' '/^\tExport Address Table/{print $NF; exit}' <<<"$dump")"
  names="$(awk -F'\t' '/^\t\[Name Pointer\/Ordinal\] Table/{print $NF; exit}' <<<"$dump")"
  base=$((16#${base:-ff})); count=$((16#${count:-ff})); names=$((16#${names:-ff}))
  [ "$name" = "$2" ] || { echo "FAIL $1: module name '$name', expected '$2'"; fail=1; }
  [ "$base" = "1" ] || { echo "FAIL $1: ordinal base '$base'"; fail=1; }
  [ "$count" = "$3" ] || { echo "FAIL $1: $count exports, expected $3"; fail=1; }
  [ "$names" = "0" ] || { echo "FAIL $1: $names named exports, expected none"; fail=1; }
  echo "$1: module $name, base $base, $count exports, $names names"
}
check_exports Vexa_EncMgr.dll Vexa_EncMgr.dll 8
check_exports Vexa_Log.dll Vexa_Log.dll 2

# Imports of the log library: by ordinal (the high bit set), ordinals 1 and 2.
imports="$("$OBJDUMP" -p "$BIN/Vexa_EncMgr.dll" | awk '/DLL Name: Vexa_Log.dll/{f=1;next} /DLL Name:/{f=0} f && /^\t[0-9a-f]+\t/')"
echo "Vexa_Log.dll imports:"; echo "$imports"
n_ord="$(grep -cE '^\s*8000000[12]\s+[12]\s+<none>' <<<"$imports" || true)"
n_all="$(grep -cE '^\s*[0-9a-f]+\s' <<<"$imports" || true)"
[ "$n_ord" = "2" ] && [ "$n_all" = "2" ] || { echo "FAIL: log library not imported by ordinals 1 and 2 only"; fail=1; }

# A host linked with the import library binds the manager by ordinal.
host_imports="$("$OBJDUMP" -p "$BIN/implib_host.exe" | awk '/DLL Name: Vexa_EncMgr.dll/{f=1;next} /DLL Name:/{f=0} f && /^\t[0-9a-f]+\t/')"
echo "implib_host.exe imports from Vexa_EncMgr.dll:"; echo "$host_imports"
if grep -qvE '^\s*8000000[1-8]\s' <<<"$host_imports" || [ -z "$host_imports" ]; then
  echo "FAIL: the import library does not bind by ordinal"; fail=1
fi

for f in "$BIN"/*.dll "$BIN"/*.exe; do
  [ -e "$f" ] || continue
  if "$OBJDUMP" -p "$f" | grep -qiE 'DLL Name: (libgcc|libstdc|libwinpthread)'; then
    echo "FAIL: $(basename "$f") needs a MinGW runtime DLL"; fail=1
  fi
done
[ $fail -eq 0 ] && echo "export and import tables: ok"
exit $fail
