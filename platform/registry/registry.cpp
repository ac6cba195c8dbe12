/*
 * Answers registry-style calls from a text file. A key handle holds just a normalised path, with
 * no open file or cached values: opening a key and querying a value both scan the file again
 * through one lookup routine, so edits show up on the next call. Handles made by opening or
 * creating are heap objects that closing deletes, while the four roots are static objects that
 * closing leaves alone.
 */
#include "platform/registry/registry.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <strings.h>

namespace platform {

// What an HKEY points to. The path is stored in normalised form, and the flag keeps closeRegKey
// from deleting a static root.
struct RegKeyObj {
    std::string path; // "HKEY_LOCAL_MACHINE\Software\..."
    bool predefined;
};

namespace {

// These names start the path of each key opened below them, so they must match the root names
// written in the file's sections.
RegKeyObj g_classesRoot{"HKEY_CLASSES_ROOT", true};
RegKeyObj g_currentUser{"HKEY_CURRENT_USER", true};
RegKeyObj g_localMachine{"HKEY_LOCAL_MACHINE", true};
RegKeyObj g_users{"HKEY_USERS", true};

struct Value {
    std::string name;
    uint32_t type;
    std::vector<uint8_t> data;
};

std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Comparing the sizes first keeps a prefix from matching: "Soft" does not equal "Software".
bool equalsNoCase(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A key path with '/' turned into '\', repeated separators merged and no trailing separator.
std::string normalise(const std::string &path) {
    std::string out;
    for (char c : path) {
        char s = c == '/' ? '\\' : c;
        // Skips a leading separator as well as a repeated one: "/HKEY_USERS//A/" becomes
        // "HKEY_USERS\A" once the trailing one is removed below.
        if (s == '\\' && (out.empty() || out.back() == '\\')) continue;
        out += s;
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Splits "TYPE:value" at the first colon, so the value itself may contain colons. On false, v may
// be partly filled and must be discarded.
bool parseValue(const std::string &typed, Value &v) {
    size_t colon = typed.find(':');
    if (colon == std::string::npos) return false;
    std::string type = trim(typed.substr(0, colon));
    std::string body = typed.substr(colon + 1);
    if (equalsNoCase(type, "SZ") || equalsNoCase(type, "EXPAND_SZ")) {
        v.type = equalsNoCase(type, "SZ") ? REG_SZ : REG_EXPAND_SZ;
        v.data.assign(body.begin(), body.end());
        // The terminator counts as data, so "SZ:abc" is stored as 4 bytes.
        v.data.push_back(0);
        return true;
    }
    if (equalsNoCase(type, "DWORD")) {
        char *end = nullptr;
        std::string t = trim(body);
        // Base 0 takes the base from the prefix: "0x10" gives 16, "10" gives 10.
        unsigned long long n = std::strtoull(t.c_str(), &end, 0);
        // Rejects trailing characters and numbers above 32 bits; strtoull turns an overflow into
        // its maximum, which this limit also catches.
        if (t.empty() || *end || n > 0xFFFFFFFFull) return false;
        v.type = REG_DWORD;
        // Stored low byte first: 0x12345678 becomes 78 56 34 12.
        for (int i = 0; i < 4; ++i)
            v.data.push_back(static_cast<uint8_t>(n >> (8 * i)));
        return true;
    }
    if (equalsNoCase(type, "BINARY")) {
        std::string hex;
        for (char c : body)
            if (!std::strchr(" \t,", c)) hex += c;
        if (hex.size() % 2) return false;
        v.type = REG_BINARY;
        for (size_t i = 0; i < hex.size(); i += 2) {
            char *end = nullptr;
            std::string pair = hex.substr(i, 2);
            unsigned long b = std::strtoul(pair.c_str(), &end, 16);
            if (*end) return false;
            v.data.push_back(static_cast<uint8_t>(b));
        }
        return true;
    }
    return false;
}

// Reads the file and reports whether the key exists (as a section or as the parent of one) and,
// when a value name is given, that value.
bool lookup(const std::string &keyPath, const char *valueName, Value *found, bool *valueFound) {
    // When valueName is given, found and valueFound must be given too, as a match writes through
    // both.
    std::ifstream in(registryFilePath());
    if (!in) return false;
    std::string want = normalise(keyPath);
    bool keyExists = false, inKey = false;
    if (valueFound) *valueFound = false;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            std::string section = normalise(line.substr(1, line.size() - 2));
            // Set anew at each section header, so a key whose section appears twice has the values
            // of both.
            inKey = equalsNoCase(section, want);
            // The separator test keeps "HKEY_USERS\Soft" from being taken as the parent of
            // "HKEY_USERS\Software"; the size test before it makes the index valid.
            if (inKey || (section.size() > want.size() && section[want.size()] == '\\' &&
                          equalsNoCase(section.substr(0, want.size()), want)))
                keyExists = true;
            continue;
        }
        size_t eq = line.find('=');
        // The first usable value wins. The scan goes on after it, and a line that fails to parse
        // does not hide a later one with the same name.
        if (!inKey || !valueName || eq == std::string::npos || (valueFound && *valueFound)) continue;
        Value v;
        v.name = trim(line.substr(0, eq));
        if (equalsNoCase(v.name, valueName) && parseValue(line.substr(eq + 1), v)) {
            *found = v;
            *valueFound = true;
        }
    }
    return keyExists;
}

} // namespace

// A const at namespace scope would be private to this file; the extern declarations in the header
// are what make these visible elsewhere.
const HKEY HKEY_CLASSES_ROOT = &g_classesRoot;
const HKEY HKEY_CURRENT_USER = &g_currentUser;
const HKEY HKEY_LOCAL_MACHINE = &g_localMachine;
const HKEY HKEY_USERS = &g_users;

std::string registryFilePath() {
    // Read on each call, so a change of the variable affects the next lookup. An empty variable
    // counts as unset.
    const char *env = std::getenv("SARVIK_REGISTRY");
    return (env && *env) ? env : "/etc/sarvik/registry.ini";
}

bool isPredefinedKey(HKEY key) {
    return key && key->predefined;
}

long regOpenKeyEx(HKEY parent, const char *subKey, uint32_t, HKEY *out) {
    *out = nullptr;
    if (!parent || !subKey) return 87;
    std::string path = parent->path + "\\" + subKey;
    // Without value arguments the lookup tests existence alone. An unreadable file gives the same
    // result as a missing key.
    if (!lookup(path, nullptr, nullptr, nullptr)) return ERROR_FILE_NOT_FOUND;
    *out = new (std::nothrow) RegKeyObj{normalise(path), false};
    return *out ? long{ERROR_SUCCESS} : 8L;
}

// Does not consult the file, so it succeeds for an absent key too; querying a value there then
// reports it as missing.
long regCreateKeyEx(HKEY parent, const char *subKey, HKEY *out) {
    *out = nullptr;
    if (!parent || !subKey) return 87;
    *out = new (std::nothrow) RegKeyObj{normalise(parent->path + "\\" + subKey), false};
    return *out ? long{ERROR_SUCCESS} : 8L;
}

long regQueryValueEx(HKEY key, const char *name, uint32_t *type, uint8_t *data, uint32_t *size) {
    if (!key || !size) return 87;
    Value v;
    // Must start as false: lookup returns without touching it when the file cannot be opened.
    bool found = false;
    lookup(key->path, name ? name : "", &v, &found);
    if (!found) return ERROR_FILE_NOT_FOUND;
    if (type) *type = v.type;
    // The caller's room is saved before *size is overwritten with the needed size, which the
    // caller gets even when the data does not fit and can use to retry.
    uint32_t room = *size;
    *size = static_cast<uint32_t>(v.data.size());
    if (!data) return ERROR_SUCCESS;
    if (room < v.data.size()) return ERROR_MORE_DATA;
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    return ERROR_SUCCESS;
}

long closeRegKey(HKEY key) {
    if (key && !key->predefined) delete key;
    return ERROR_SUCCESS;
}

} // namespace platform
