/*
 * versioninfo [Name=Value]... FILE... - reads each module's version resource
 * back as Windows shows it (GetFileVersionInfoW, VerQueryValueW) and checks
 * it: the fixed record's signature, its file and product versions equal to
 * the FileVersion string ("major.minor.patch[.build]"); OriginalFilename
 * equal to the file's own name; ProductName, ProductVersion, FileVersion,
 * FileDescription, CompanyName and LegalCopyright not empty (unless a
 * Name=Value names them); and each Name=Value given equal to that string
 * value (an empty value: the string is empty or absent). Prints one PASS or FAIL line
 * per file, then each string value as "  Name: value". Exit 0 when every file
 * passed, 1 otherwise, 2 for bad arguments.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#define MAX_EXPECT 16

static const wchar_t* const kNames[] = {
    L"ProductName", L"ProductVersion", L"FileVersion",      L"FileDescription", L"CompanyName",
    L"LegalCopyright", L"OriginalFilename", L"InternalName", L"Comments"};
static const int kRequired = 6; /* the first six must not be empty */

static int g_Failed;
static int g_FileFailed;

static void Fail(const wchar_t* file, const wchar_t* what) {
    if (!g_FileFailed) wprintf(L"FAIL %ls\n", file);
    wprintf(L"  failure: %ls\n", what);
    g_Failed = g_FileFailed = 1;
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

/* Whether NAME is one of the Name=Value expectations (which then decide). */
static int Expected(const wchar_t* const* expect, int nExpect, const wchar_t* name) {
    size_t n = wcslen(name);
    int i;
    for (i = 0; i < nExpect; ++i)
        if (wcsncmp(expect[i], name, n) == 0 && expect[i][n] == L'=') return 1;
    return 0;
}

static void CheckFile(const wchar_t* path, const wchar_t* const* expect, int nExpect) {
    DWORD handle = 0, size = GetFileVersionInfoSizeW(path, &handle);
    const wchar_t* base = wcsrchr(path, L'\\');
    VS_FIXEDFILEINFO* fixed = NULL;
    unsigned v[4] = {0, 0, 0, 0};
    const wchar_t* s;
    wchar_t msg[1024];
    UINT len = 0;
    void* info;
    int i;
    g_FileFailed = 0;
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
    for (i = 0; i < kRequired; ++i) {
        s = StringValue(info, kNames[i]);
        if ((!s || !s[0]) && !Expected(expect, nExpect, kNames[i])) {
            swprintf(msg, 1024, L"%ls missing or empty", kNames[i]);
            Fail(path, msg);
        }
    }
    s = StringValue(info, L"OriginalFilename");
    if (!s || _wcsicmp(s, base) != 0) Fail(path, L"OriginalFilename is not the file's own name");
    s = StringValue(info, L"FileVersion");
    if (!s || swscanf(s, L"%u.%u.%u.%u", &v[0], &v[1], &v[2], &v[3]) < 1) {
        Fail(path, L"FileVersion is not a version number");
    } else if (!VerQueryValueW(info, L"\\", (void**)&fixed, &len) || len < sizeof *fixed ||
               fixed->dwSignature != 0xFEEF04BDu) {
        Fail(path, L"no VS_FIXEDFILEINFO");
    } else {
        DWORD ms = (v[0] << 16) | v[1], ls = (v[2] << 16) | v[3];
        if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls ||
            fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls)
            Fail(path, L"fixed file or product version differs from FileVersion");
    }
    for (i = 0; i < nExpect; ++i) {
        const wchar_t* eq = wcschr(expect[i], L'=');
        wchar_t name[64];
        size_t n = (size_t)(eq - expect[i]);
        if (n >= 64) n = 63;
        wcsncpy(name, expect[i], n);
        name[n] = 0;
        s = StringValue(info, name);
        if (wcscmp(s ? s : L"", eq + 1) != 0) {
            swprintf(msg, 1024, L"%ls is \"%ls\", expected \"%ls\"", name, s ? s : L"(none)", eq + 1);
            Fail(path, msg);
        }
    }
    if (!g_FileFailed) wprintf(L"PASS %ls\n", path);
    for (i = 0; i < (int)(sizeof kNames / sizeof kNames[0]); ++i) {
        s = StringValue(info, kNames[i]);
        wprintf(L"  %ls: %ls\n", kNames[i], s ? s : L"");
    }
    free(info);
}

int wmain(int argc, wchar_t** argv) {
    const wchar_t* expect[MAX_EXPECT];
    int nExpect = 0, i = 1;
    for (; i < argc && wcschr(argv[i], L'=') && argv[i][0] != L'='; ++i) {
        if (nExpect == MAX_EXPECT) {
            fwprintf(stderr, L"versioninfo: at most %d Name=Value\n", MAX_EXPECT);
            return 2;
        }
        expect[nExpect++] = argv[i];
    }
    if (i >= argc) {
        fwprintf(stderr, L"usage: versioninfo [Name=Value]... FILE...\n");
        return 2;
    }
    for (; i < argc; ++i) CheckFile(argv[i], expect, nExpect);
    return g_Failed ? 1 : 0;
}
