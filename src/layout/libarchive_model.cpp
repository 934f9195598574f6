#include "layout/libarchive_model.h"

#include <archive.h>

// The model holds for this library alone: another release, or 3.7.4 without
// the patches, reads archives otherwise.
static_assert(ARCHIVE_VERSION_NUMBER == 3007004, "the model restates libarchive 3.7.4");
#ifndef ARCHIVE_QUORVANE_PATCHED
#error "the model restates libarchive with the patches of scripts/libarchive-patches"
#endif

// ---- ZIP (archive_read_support_format_zip.c) -------------------------------

// ---- RAR and RAR5 (archive_read_support_format_rar.c, _rar5.c) -------------
