/*
 * Reduces a libarchive entry to one letter, testing link targets first so that a hard link is not
 * printed as F.
 */
#include "entry/entry_type.h"

#include <archive_entry.h>

char entry_type_letter(archive_entry *entry) {
    if (archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr) return ENTRY_LINK;
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) return ENTRY_DIRECTORY;
    if (type == AE_IFREG || type == 0) return ENTRY_FILE;
    return ENTRY_OTHER;
}
