/* Stand-ins for the parts of the client libraries' dependencies that Debian ships without a
 * static archive: Kerberos (GSSAPI), LDAP service lookups, Cyrus SASL and ICU's SASLprep. The
 * agent signs in with passwords only, so each stand-in reports that the feature is not
 * available, and the libraries fall back to, or fail with, their password paths. */
#define LDAP_DEPRECATED 1
#include <gssapi/gssapi.h>
#include <ldap.h>
#include <sasl/sasl.h>
#include <stddef.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

gss_OID GSS_C_NT_HOSTBASED_SERVICE = NULL;

static OM_uint32 gss_unavailable(OM_uint32* minor) {
  if (minor != NULL) *minor = 0;
  return GSS_S_UNAVAILABLE;
}

OM_uint32 gss_acquire_cred(OM_uint32* minor, gss_name_t name, OM_uint32 time_req,
                           gss_OID_set mechs, gss_cred_usage_t usage, gss_cred_id_t* cred,
                           gss_OID_set* actual_mechs, OM_uint32* time_rec) {
  if (cred != NULL) *cred = GSS_C_NO_CREDENTIAL;
  return gss_unavailable(minor);
}
OM_uint32 gss_delete_sec_context(OM_uint32* minor, gss_ctx_id_t* ctx, gss_buffer_t token) {
  if (ctx != NULL) *ctx = GSS_C_NO_CONTEXT;
  if (minor != NULL) *minor = 0;
  return GSS_S_COMPLETE;
}
OM_uint32 gss_display_status(OM_uint32* minor, OM_uint32 status, int type, gss_OID mech,
                             OM_uint32* more, gss_buffer_t text) {
  static char message[] = "Kerberos is not available in this program";
  if (more != NULL) *more = 0;
  if (text != NULL) {
    text->length = sizeof message - 1;
    text->value = message;
  }
  if (minor != NULL) *minor = 0;
  return GSS_S_COMPLETE;
}
OM_uint32 gss_import_name(OM_uint32* minor, gss_buffer_t name, gss_OID type, gss_name_t* out) {
  if (out != NULL) *out = GSS_C_NO_NAME;
  return gss_unavailable(minor);
}
OM_uint32 gss_init_sec_context(OM_uint32* minor, gss_cred_id_t cred, gss_ctx_id_t* ctx,
                               gss_name_t target, gss_OID mech, OM_uint32 flags, OM_uint32 time,
                               gss_channel_bindings_t bindings, gss_buffer_t input,
                               gss_OID* actual_mech, gss_buffer_t output, OM_uint32* ret_flags,
                               OM_uint32* time_rec) {
  if (output != NULL) {
    output->length = 0;
    output->value = NULL;
  }
  return gss_unavailable(minor);
}
OM_uint32 gss_release_buffer(OM_uint32* minor, gss_buffer_t buffer) {
  if (buffer != NULL) {
    buffer->length = 0;
    buffer->value = NULL;
  }
  if (minor != NULL) *minor = 0;
  return GSS_S_COMPLETE;
}
OM_uint32 gss_release_cred(OM_uint32* minor, gss_cred_id_t* cred) {
  if (cred != NULL) *cred = GSS_C_NO_CREDENTIAL;
  if (minor != NULL) *minor = 0;
  return GSS_S_COMPLETE;
}
OM_uint32 gss_release_name(OM_uint32* minor, gss_name_t* name) {
  if (name != NULL) *name = GSS_C_NO_NAME;
  if (minor != NULL) *minor = 0;
  return GSS_S_COMPLETE;
}
OM_uint32 gss_unwrap(OM_uint32* minor, gss_ctx_id_t ctx, gss_buffer_t in, gss_buffer_t out,
                     int* conf, gss_qop_t* qop) {
  return gss_unavailable(minor);
}
OM_uint32 gss_wrap(OM_uint32* minor, gss_ctx_id_t ctx, int conf_req, gss_qop_t qop,
                   gss_buffer_t in, int* conf, gss_buffer_t out) {
  return gss_unavailable(minor);
}
OM_uint32 gss_wrap_size_limit(OM_uint32* minor, gss_ctx_id_t ctx, int conf_req, gss_qop_t qop,
                              OM_uint32 req_output_size, OM_uint32* max_input_size) {
  return gss_unavailable(minor);
}

/* LDAP: only used for "ldap://" entries of a PostgreSQL service file. */
LDAP* ldap_init(LDAP_CONST char* host, int port) { return NULL; }
int ldap_set_option(LDAP* ld, int option, LDAP_CONST void* value) { return LDAP_NOT_SUPPORTED; }
int ldap_simple_bind(LDAP* ld, LDAP_CONST char* who, LDAP_CONST char* passwd) { return -1; }
int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  if (result != NULL) *result = NULL;
  return -1;
}
int ldap_msgfree(LDAPMessage* lm) { return 0; }
int ldap_search_st(LDAP* ld, LDAP_CONST char* base, int scope, LDAP_CONST char* filter,
                   char** attrs, int attrsonly, struct timeval* timeout, LDAPMessage** res) {
  if (res != NULL) *res = NULL;
  return LDAP_NOT_SUPPORTED;
}
char* ldap_err2string(int err) { return (char*)"LDAP is not available in this program"; }
int ldap_unbind(LDAP* ld) { return 0; }
int ldap_count_entries(LDAP* ld, LDAPMessage* chain) { return 0; }
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) { return NULL; }
struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, LDAP_CONST char* target) {
  return NULL;
}
void ldap_value_free_len(struct berval** vals) {}

/* Cyrus SASL: the Kafka and MongoDB clients use it for Kerberos only; their PLAIN and SCRAM
 * mechanisms are built in. */
int sasl_client_init(const sasl_callback_t* callbacks) { return SASL_OK; }
int sasl_client_done(void) { return SASL_OK; }
void sasl_set_mutex(sasl_mutex_alloc_t* a, sasl_mutex_lock_t* l, sasl_mutex_unlock_t* u,
                    sasl_mutex_free_t* f) {}
int sasl_client_new(const char* service, const char* server_fqdn, const char* iplocalport,
                    const char* ipremoteport, const sasl_callback_t* prompt_supp, unsigned flags,
                    sasl_conn_t** pconn) {
  if (pconn != NULL) *pconn = NULL;
  return SASL_NOMECH;
}
int sasl_client_start(sasl_conn_t* conn, const char* mechlist, sasl_interact_t** prompt_need,
                      const char** clientout, unsigned* clientoutlen, const char** mech) {
  return SASL_NOMECH;
}
int sasl_client_step(sasl_conn_t* conn, const char* serverin, unsigned serverinlen,
                     sasl_interact_t** prompt_need, const char** clientout,
                     unsigned* clientoutlen) {
  return SASL_NOMECH;
}
void sasl_dispose(sasl_conn_t** pconn) {
  if (pconn != NULL) *pconn = NULL;
}
const char* sasl_errdetail(sasl_conn_t* conn) { return "SASL is not available in this program"; }
const char* sasl_errstring(int saslerr, const char* langlist, const char** outlang) {
  return "SASL is not available in this program";
}
int sasl_getprop(sasl_conn_t* conn, int propnum, const void** pvalue) { return SASL_NOTDONE; }
const char** sasl_global_listmech(void) {
  static const char* none[] = {NULL};
  return none;
}
int sasl_listmech(sasl_conn_t* conn, const char* user, const char* prefix, const char* sep,
                  const char* suffix, const char** result, unsigned* plen, int* pcount) {
  return SASL_NOMECH;
}

/* ICU: MongoDB's SCRAM-SHA-256 needs SASLprep only for passwords beyond printable ASCII. */
UStringPrepProfile* usprep_openByType(UStringPrepProfileType type, UErrorCode* status) {
  if (status != NULL) *status = U_UNSUPPORTED_ERROR;
  return NULL;
}
void usprep_close(UStringPrepProfile* profile) {}
int32_t usprep_prepare(const UStringPrepProfile* prep, const UChar* src, int32_t srcLength,
                       UChar* dest, int32_t destCapacity, int32_t options,
                       UParseError* parseError, UErrorCode* status) {
  if (status != NULL) *status = U_UNSUPPORTED_ERROR;
  return 0;
}
UChar* u_strFromUTF8(UChar* dest, int32_t destCapacity, int32_t* pDestLength, const char* src,
                     int32_t srcLength, UErrorCode* pErrorCode) {
  if (pErrorCode != NULL) *pErrorCode = U_UNSUPPORTED_ERROR;
  return NULL;
}
char* u_strToUTF8(char* dest, int32_t destCapacity, int32_t* pDestLength, const UChar* src,
                  int32_t srcLength, UErrorCode* pErrorCode) {
  if (pErrorCode != NULL) *pErrorCode = U_UNSUPPORTED_ERROR;
  return NULL;
}
