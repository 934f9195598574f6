// The path an extracting reader writes an entry to, and a set of the paths
// an archive's entries reach. unzip, 7-Zip, bsdtar, unar, zipfile's
// extractall and Java's tools write two entries that reach one path to one
// file, the later over the earlier, where a listing and `cat` show both and
// `cat` hands out the first. The layout check adds each entry's names to a
// set and refuses the archive when one path is reached twice
// (LAYOUT_SAME_PATH), unless both entries are directories.
//
// A name reaches its path after what the extractors do to it: its bytes
// are decoded (CP437 for a ZIP name without the UTF-8 flag, UTF-8
// otherwise), the text is brought to canonical decomposition (NFD, with
// canonical ordering of combining marks: two names that are canonically
// equivalent reach one path on a system that normalizes, and libarchive
// hands out the composed form), a backslash separates segments as a slash
// does (unar), empty and `.` segments are dropped, and a
// drive letter (`C:`) at the start of a segment is dropped (bsdtar drops it
// before the first segment, unar before any). A `..` segment is dropped, as
// unzip, 7-Zip and zipfile drop it, and, as unar and Java's jar do, also
// climbs out of the segment before it: a name holding one reaches both
// paths (`a/../b` is `a/b` and `b`); to jar, a segment of three dots or
// more before a slash climbs as well (`a/.../b` is `b`). A trailing `/` says directory and is
// not part of the path. Case is kept.
//
// The set keeps a 64-bit hash of each path, with one bit that says whether
// the entry is a directory, in the order the entries come (8 bytes a path);
// no name is kept. Whether a path is reached twice is found once every
// entry is in (path_set_repeated), by sorting the hashes: adding is then a
// write to the next place, where a table keyed by the hash would take a
// cache miss for every entry of a large archive. Two different paths with
// one hash are taken for one path: an archive refused that way was built
// to be.
#pragma once

#include <cstddef>
#include <cstdint>

// How a name's bytes are read: CP437, UTF-8, or as Info-ZIP unzip writes
// the names of entries made on MS-DOS and OS/2 (their bytes from 0x80 up
// through a table of its own to Latin-1, some to ASCII or to nothing, and
// the result read as UTF-8 on a UTF-8 system: `f\xd5le` is `file` to it).
enum class name_encoding { cp437, utf8, unzip_msdos };

struct path_set {
    uint64_t *keys = nullptr;  // count hashes, each with its lowest bit set for a directory; from the allocator
    size_t count = 0;
    size_t capacity = 0;
};

// Results of the path_set functions.
constexpr int PATH_NEW = 0;        // no two entries reach one path, or only directories do
constexpr int PATH_TAKEN = 1;      // two entries reach one path, and one of them is not a directory
constexpr int PATH_NO_MEMORY = 2;  // the set could not grow (it may hold some of the entry's paths)

// Makes an empty set with room for about `expected` paths (it grows past
// them). False when there is no memory for it; the set is then empty and
// path_set_free may still be called.
bool path_set_init(path_set &set, size_t expected);

void path_set_free(path_set &set);

// Adds the paths an entry of name `name` (`length` bytes, in `encoding`)
// reaches; `directory` when the entry is one: PATH_NEW or PATH_NO_MEMORY.
// A name that reaches no path at all (only `/`, `.` and `..` segments) is
// not kept.
int path_set_add(path_set &set, const unsigned char *name, size_t length, name_encoding encoding, bool directory);

// One of the names an entry goes by: where extractors read it otherwise
// (in another character set, or from another field), each is a name.
struct entry_name {
    const unsigned char *bytes;
    size_t length;
    name_encoding encoding;
};
constexpr size_t PATH_SET_MOST_NAMES = 4;

// Adds the paths an entry of `count` names (at most PATH_SET_MOST_NAMES,
// any more are not looked at) reaches: the paths its names reach, each
// once, so that two names of the one entry never meet each other.
int path_set_add_names(path_set &set, const entry_name *names, size_t count, bool directory);

// Whether two of the entries added so far reach one path, and not both as
// directories: PATH_TAKEN, PATH_NEW, or PATH_NO_MEMORY when there is no
// room to sort in. More entries may be added afterwards.
int path_set_repeated(path_set &set);

// The hashes of the paths a name reaches, as the set keeps them (their
// lowest bit clear), into `hashes`: none for a name that reaches no path,
// two for a name whose `..` segments lead to two; returns how many. For
// the tests.
size_t entry_path_hashes(const unsigned char *name, size_t length, name_encoding encoding, uint64_t hashes[2]);

// What entry_path_hashes returns when there was no memory to find them.
constexpr size_t ENTRY_PATH_NO_MEMORY = static_cast<size_t>(-1);
