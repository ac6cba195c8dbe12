// The GSSAPI C bindings (RFC 2744) that the security packages call, declared here so that nothing
// needs Kerberos headers to build: the library is loaded at run time and these are the types and
// constants of its calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using OM_uint32 = uint32_t;

// An object identifier as its encoded bytes and their count. This and the next two structures
// cross into the C library by pointer, so field order and types must match its binary layout.
struct gss_OID_desc {
    OM_uint32 length;
    void *elements;
};
using gss_OID = gss_OID_desc *;

// The elements are an array of count descriptors, held by value and not as pointers.
struct gss_OID_set_desc {
    size_t count;
    gss_OID elements;
};
using gss_OID_set = gss_OID_set_desc *;

// Carries text and tokens in both directions. The length rules: the bytes need not end in a zero.
// Buffers filled by the library go back through gss_release_buffer.
struct gss_buffer_desc {
    size_t length;
    void *value;
};
using gss_buffer_t = gss_buffer_desc *;

// Declared without a body: these objects belong to the library, and callers just hold pointers to
// them.
struct gss_name_struct;
struct gss_cred_id_struct;
struct gss_ctx_id_struct;
struct gss_channel_bindings_struct;
using gss_name_t = gss_name_struct *;
using gss_cred_id_t = gss_cred_id_struct *;
using gss_ctx_id_t = gss_ctx_id_struct *;
using gss_channel_bindings_t = gss_channel_bindings_struct *;
using gss_cred_usage_t = int;

constexpr gss_name_t GSS_C_NO_NAME = nullptr;
constexpr gss_cred_id_t GSS_C_NO_CREDENTIAL = nullptr;
// Start value of a context handle; the first gss_init_sec_context call replaces it with a real
// one.
constexpr gss_ctx_id_t GSS_C_NO_CONTEXT = nullptr;
constexpr gss_channel_bindings_t GSS_C_NO_CHANNEL_BINDINGS = nullptr;
constexpr gss_buffer_t GSS_C_NO_BUFFER = nullptr;
constexpr gss_OID GSS_C_NO_OID = nullptr;
constexpr gss_OID_set GSS_C_NO_OID_SET = nullptr;

constexpr gss_cred_usage_t GSS_C_INITIATE = 1;
// As a requested lifetime, asks for the longest the library permits.
constexpr OM_uint32 GSS_C_INDEFINITE = 0xffffffff;
// Tells gss_display_status which kind of code it gets: 1 for a major status, 2 for the mechanism's
// minor status.
constexpr int GSS_C_GSS_CODE = 1;
constexpr int GSS_C_MECH_CODE = 2;

// Context flags.
constexpr OM_uint32 GSS_C_DELEG_FLAG = 1;
// Single bits, combined with OR: mutual authentication with integrity is 2 | 32 = 34.
constexpr OM_uint32 GSS_C_MUTUAL_FLAG = 2;
constexpr OM_uint32 GSS_C_REPLAY_FLAG = 4;
constexpr OM_uint32 GSS_C_SEQUENCE_FLAG = 8;
constexpr OM_uint32 GSS_C_CONF_FLAG = 16;
constexpr OM_uint32 GSS_C_INTEG_FLAG = 32;

// Major status: routine errors in bits 16-23, calling errors in bits 24-31, supplementary bits below.
constexpr OM_uint32 GSS_S_COMPLETE = 0;
// Lies below the error fields, so a status with this bit alone is not a failure.
constexpr OM_uint32 GSS_S_CONTINUE_NEEDED = 1;
// Routine errors are numbers in a field, not separate bits: 7 contains the bits of 2, so mask the
// field and compare it whole.
constexpr OM_uint32 GSS_S_BAD_NAME = 2u << 16;
constexpr OM_uint32 GSS_S_NO_CRED = 7u << 16;
constexpr OM_uint32 GSS_S_DEFECTIVE_TOKEN = 9u << 16;
constexpr OM_uint32 GSS_S_CREDENTIALS_EXPIRED = 11u << 16;
constexpr OM_uint32 GSS_S_FAILURE = 13u << 16;
// Isolates the routine error: 0x010d0000 gives 0x000d0000, which equals GSS_S_FAILURE.
constexpr OM_uint32 kGssRoutineErrorMask = 0xffu << 16;
// Covers calling errors too: 0x01000000 is a failure although its routine field is zero.
constexpr OM_uint32 kGssErrorMask = 0xffff0000u;

// A Kerberos minor status: the KDC does not know the service principal.
constexpr OM_uint32 KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN = static_cast<OM_uint32>(-1765328377);

using gss_import_name_fn = OM_uint32 (*)(OM_uint32 *, gss_buffer_t, gss_OID, gss_name_t *);
using gss_release_name_fn = OM_uint32 (*)(OM_uint32 *, gss_name_t *);
using gss_acquire_cred_fn = OM_uint32 (*)(OM_uint32 *, gss_name_t, OM_uint32, gss_OID_set, gss_cred_usage_t,
                                          gss_cred_id_t *, gss_OID_set *, OM_uint32 *);
using gss_acquire_cred_with_password_fn = OM_uint32 (*)(OM_uint32 *, gss_name_t, gss_buffer_t, OM_uint32, gss_OID_set,
                                                        gss_cred_usage_t, gss_cred_id_t *, gss_OID_set *, OM_uint32 *);
using gss_release_cred_fn = OM_uint32 (*)(OM_uint32 *, gss_cred_id_t *);
using gss_init_sec_context_fn = OM_uint32 (*)(OM_uint32 *, gss_cred_id_t, gss_ctx_id_t *, gss_name_t, gss_OID,
                                              OM_uint32, OM_uint32, gss_channel_bindings_t, gss_buffer_t, gss_OID *,
                                              gss_buffer_t, OM_uint32 *, OM_uint32 *);
using gss_delete_sec_context_fn = OM_uint32 (*)(OM_uint32 *, gss_ctx_id_t *, gss_buffer_t);
using gss_release_buffer_fn = OM_uint32 (*)(OM_uint32 *, gss_buffer_t);
using gss_display_status_fn = OM_uint32 (*)(OM_uint32 *, OM_uint32, int, gss_OID, OM_uint32 *, gss_buffer_t);

} // namespace platform
