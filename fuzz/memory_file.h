// The fuzz targets' archive file: a memory file holding the input.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes `fd` (a memory file) hold exactly `size` bytes of `data`; false
// when it cannot.
bool fill_memory_file(int fd, const uint8_t *data, size_t size);
