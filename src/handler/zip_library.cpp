#include "handler/zip_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace handler {

namespace {

// The runtime name first (what the library package installs), then the
// development link.
constexpr const char* kLibraryNames[] = {"libzip.so.4", "libzip.so"};

common::StatusOr<ZipLibrary> Load() {
  void* handle = nullptr;
  std::string failure;
  for (const char* name : kLibraryNames) {
    handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) break;
    const char* why = ::dlerror();
    failure = why != nullptr ? why : name;
  }
  if (handle == nullptr) return common::Status::Errorf("load libzip: {}", failure);
  ZipLibrary lib;
  bool complete = true;
  std::string missing;
  auto bind = [&](auto& fn, const char* symbol) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, symbol));
    if (fn == nullptr) {
      complete = false;
      missing = symbol;
    }
  };
  bind(lib.discard, "zip_discard");
  bind(lib.error_fini, "zip_error_fini");
  bind(lib.error_init_with_code, "zip_error_init_with_code");
  bind(lib.error_strerror, "zip_error_strerror");
  bind(lib.fclose, "zip_fclose");
  bind(lib.fdopen, "zip_fdopen");
  bind(lib.file_get_external_attributes, "zip_file_get_external_attributes");
  bind(lib.file_strerror, "zip_file_strerror");
  bind(lib.fopen_index, "zip_fopen_index");
  bind(lib.fread, "zip_fread");
  bind(lib.get_name, "zip_get_name");
  bind(lib.get_num_entries, "zip_get_num_entries");
  bind(lib.strerror, "zip_strerror");
  if (!complete) {
    ::dlclose(handle);
    return common::Status::Errorf("load libzip: no {}", missing);
  }
  // Kept loaded for the life of the process.
  return lib;
}

}  // namespace

common::StatusOr<const ZipLibrary*> LoadZipLibrary() {
  // A failed load is tried again on the next call: the library may be
  // installed meanwhile.
  static std::mutex lock;
  static ZipLibrary loaded;
  static bool ready = false;
  std::scoped_lock guard(lock);
  if (!ready) {
    auto lib = Load();
    if (!lib.ok()) return lib.status();
    loaded = *lib;
    ready = true;
  }
  return &loaded;
}

}  // namespace handler
