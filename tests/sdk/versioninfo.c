/*
 * versioninfo PRODUCT VERSION FILE... - reads each module's version resource
 * back as Windows shows it (GetFileVersionInfoW, VerQueryValueW) and checks
 * it: the fixed record's signature and file/product versions equal to
 * VERSION ("major.minor.patch", build 0); ProductName equal to PRODUCT;
 * ProductVersion and FileVersion equal to VERSION; OriginalFilename equal
 * to the file's own name; FileDescription, CompanyName and LegalCopyright
 * not empty. One line per file; exit 0 when every file passed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static int g_Failed;

static void Fail(const wchar_t* file, const wchar_t* what) {
    wprintf(L"FAIL %ls: %ls\n", file, what);
    g_Failed = 1;
}

/* The string value NAME of the resource's first translation, or NULL. */
static const wchar_t* StringValue(void* info, const wchar_t* name) {
    struct { WORD lang, codepage; }* tr;
    UINT len = 0;
    wchar_t key[128];
    void* value = NULL;
    if (!VerQueryValueW(info, L"\\VarFileInfo\\Translation", (void**)&tr, &len) || len < sizeof *tr)
        return NULL;
    swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", tr->lang, tr->codepage, name);
    if (!VerQueryValueW(info, key, &value, &len) || len == 0) return NULL;
    return (const wchar_t*)value;
}

static void CheckString(const wchar_t* file, void* info, const wchar_t* name, const wchar_t* want) {
    const wchar_t* v = StringValue(info, name);
    wchar_t msg[512];
    if (!v || !v[0]) {
        swprintf(msg, 512, L"%ls missing or empty", name);
        Fail(file, msg);
    } else if (want && _wcsicmp(v, want) != 0) {
        swprintf(msg, 512, L"%ls is \"%ls\", expected \"%ls\"", name, v, want);
        Fail(file, msg);
    }
}

static void CheckFile(const wchar_t* path, const wchar_t* product, const wchar_t* version,
                      DWORD ms, DWORD ls) {
    DWORD handle = 0, size = GetFileVersionInfoSizeW(path, &handle);
    const wchar_t* base = wcsrchr(path, L'\\');
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT len = 0;
    void* info;
    int before = g_Failed;
    base = base ? base + 1 : path;
    if (size == 0) {
        Fail(path, L"no version resource (GetFileVersionInfoSizeW gives 0)");
        return;
    }
    info = malloc(size);
    if (!info || !GetFileVersionInfoW(path, 0, size, info)) {
        Fail(path, L"GetFileVersionInfoW failed");
        free(info);
        return;
    }
    if (!VerQueryValueW(info, L"\\", (void**)&fixed, &len) || len < sizeof *fixed ||
        fixed->dwSignature != 0xFEEF04BDu) {
        Fail(path, L"no VS_FIXEDFILEINFO");
    } else if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls ||
               fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls) {
        Fail(path, L"fixed file or product version differs from the expected version");
    }
    CheckString(path, info, L"ProductName", product);
    CheckString(path, info, L"ProductVersion", version);
    CheckString(path, info, L"FileVersion", version);
    CheckString(path, info, L"OriginalFilename", base);
    CheckString(path, info, L"FileDescription", NULL);
    CheckString(path, info, L"CompanyName", NULL);
    CheckString(path, info, L"LegalCopyright", NULL);
    if (g_Failed == before) wprintf(L"PASS %ls: %ls\n", path, StringValue(info, L"FileDescription"));
    free(info);
}

int wmain(int argc, wchar_t** argv) {
    unsigned major = 0, minor = 0, patch = 0;
    int i;
    if (argc < 4 || swscanf(argv[2], L"%u.%u.%u", &major, &minor, &patch) != 3) {
        fwprintf(stderr, L"usage: versioninfo PRODUCT MAJOR.MINOR.PATCH FILE...\n");
        return 2;
    }
    for (i = 3; i < argc; ++i)
        CheckFile(argv[i], argv[1], argv[2], (major << 16) | minor, patch << 16);
    return g_Failed ? 1 : 0;
}
