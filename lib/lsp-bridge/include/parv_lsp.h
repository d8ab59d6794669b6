#ifndef PARV_LSP_H
#define PARV_LSP_H

/* The C interface of libparv_lsp: one effect module per handle. */

#include <stdint.h>

#if defined(PARV_LSP_BUILDING)
#define PARV_LSP_API __attribute__((visibility("default")))
#else
#define PARV_LSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct parv_lsp_handle parv_lsp_handle;

PARV_LSP_API int parv_lsp_api_version(void);

#ifdef __cplusplus
}
#endif

#endif
