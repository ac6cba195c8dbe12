// A small stand-in for the registry: an INI-style file at $SARVIK_REGISTRY (default
// /etc/sarvik/registry.ini). Each section names a key by its root and path, for example
// [HKEY_LOCAL_MACHINE\Software\Company\Product]; each line "Name=TYPE:value" holds a value of
// type SZ, EXPAND_SZ, DWORD (decimal or 0x hex) or BINARY (hex). Names match ignoring case, as
// in the registry. Creating a key is a no-op: keys come from the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct RegKeyObj;
using HKEY = RegKeyObj *;

extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;
extern const HKEY HKEY_USERS;

enum : uint32_t { REG_SZ = 1, REG_EXPAND_SZ = 2, REG_BINARY = 3, REG_DWORD = 4 };
enum : uint32_t { KEY_READ = 0x20019, KEY_READ_CREATE = 0x2001D, KEY_ALL_USED = 0x2001F };
enum : long { ERROR_SUCCESS = 0, ERROR_FILE_NOT_FOUND = 2, ERROR_MORE_DATA = 234 };

bool isPredefinedKey(HKEY key);
// Windows error codes: 0 on success, 2 when the key or value is missing.
long regOpenKeyEx(HKEY parent, const char *subKey, uint32_t access, HKEY *out);
long regCreateKeyEx(HKEY parent, const char *subKey, HKEY *out);
// data null: only type and size. Otherwise *size is the room in data and gets the value's size.
long regQueryValueEx(HKEY key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size);
long closeRegKey(HKEY key);

std::string registryFilePath();

} // namespace platform
