#pragma once

// libzip, loaded when an archive is first unpacked. Only the module upload
// unpacks archives, and libzip brings a cryptography library with it whose
// pages would otherwise stay resident for the whole life of the master.

#include <zip.h>

#include "base/status.h"

namespace handler {

struct ZipLibrary {
  decltype(&::zip_discard) discard = nullptr;
  decltype(&::zip_error_fini) error_fini = nullptr;
  decltype(&::zip_error_init_with_code) error_init_with_code = nullptr;
  decltype(&::zip_error_strerror) error_strerror = nullptr;
  decltype(&::zip_fclose) fclose = nullptr;
  decltype(&::zip_fdopen) fdopen = nullptr;
  decltype(&::zip_file_get_external_attributes) file_get_external_attributes = nullptr;
  decltype(&::zip_file_strerror) file_strerror = nullptr;
  decltype(&::zip_fopen_index) fopen_index = nullptr;
  decltype(&::zip_fread) fread = nullptr;
  decltype(&::zip_get_name) get_name = nullptr;
  decltype(&::zip_get_num_entries) get_num_entries = nullptr;
  decltype(&::zip_strerror) strerror = nullptr;
};

// The library, loaded on the first call (once per process; it stays loaded).
// Fails when it cannot be loaded or lacks a function.
common::StatusOr<const ZipLibrary*> LoadZipLibrary();

}  // namespace handler
