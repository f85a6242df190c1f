// Placeholder until the access check lands: refuses everything.
#include "zelt.h"
G_DEFINE_QUARK(zelt-error-quark, zelt_error)
gboolean zelt_init(GError **error)
{
    g_set_error_literal(error, ZELT_ERROR, ZELT_ERROR_FAILED, "not implemented");
    return FALSE;
}
gboolean zelt_check_auth(const char *, const char *, GError **error)
{
    g_set_error_literal(error, ZELT_ERROR, ZELT_ERROR_NOT_ALLOWED, "not implemented");
    return FALSE;
}
gboolean zelt_release(void) { return FALSE; }
