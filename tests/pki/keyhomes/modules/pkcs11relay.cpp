// A PKCS#11 module for the token tests: it forwards every call to the module named by
// PKCS11_RELAY_TARGET, except that the first C_Sign after C_Initialize answers
// CKR_USER_NOT_LOGGED_IN, as a card does whose login was lost between two signatures. The refused
// signature is still made on the target (and thrown away), so its operation ends as a real refusal
// would end it.
#include <dlfcn.h>

#include <cstdlib>

#include "platform/pkcs11/cryptoki.h"

using namespace platform;

namespace {

CK_FUNCTION_LIST g_relay;
CK_FUNCTION_LIST *g_target = nullptr;
void *g_handle = nullptr;
bool g_refused = false;

CK_RV relaySign(CK_SESSION_HANDLE session, CK_BYTE *data, CK_ULONG length, CK_BYTE *sig, CK_ULONG *sigLength) {
    if (g_refused || !sig) return g_target->C_Sign(session, data, length, sig, sigLength);
    g_refused = true;
    CK_BYTE scratch[2048];
    CK_ULONG scratchLength = sizeof scratch;
    (void)g_target->C_Sign(session, data, length, scratch, &scratchLength);
    return CKR_USER_NOT_LOGGED_IN;
}

CK_RV relayInitialize(void *args) {
    g_refused = false;
    return g_target->C_Initialize(args);
}

bool bindTarget() {
    if (g_target) return true;
    const char *path = std::getenv("PKCS11_RELAY_TARGET");
    g_handle = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    auto getList = g_handle ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_handle, "C_GetFunctionList")) : nullptr;
    if (!getList || getList(&g_target) != CKR_OK || !g_target) return false;
    g_relay = *g_target;
    g_relay.C_Initialize = relayInitialize;
    g_relay.C_Sign = relaySign;
    return true;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **list) {
    if (!list) return 0x7; // CKR_ARGUMENTS_BAD
    if (!bindTarget()) return CKR_FUNCTION_FAILED;
    g_relay.C_GetFunctionList = C_GetFunctionList;
    *list = &g_relay;
    return CKR_OK;
}
