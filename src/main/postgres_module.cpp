/*
 * Loads the PostgreSQL store module at run time and opens a store through its entry point. The
 * module is found next to the running executable, opened with dlopen, and its entry symbol is
 * looked up with dlsym. The entry is then called with the URL, the wait observer and a result to
 * fill. A failure at any step comes back as text.
 */
#include "main/postgres_module.hpp"

#include <bit>
#include <filesystem>
#include <system_error>
#include <utility>

#include <dlfcn.h>

namespace quorix {

namespace {

// dlerror gives null when no error has been recorded, so a fixed text stands in for it then.
std::string last_dl_error() {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown dynamic loader error");
}

tl::expected<db::PgModuleEntry, std::string> load_module() {
    std::error_code error;
    // The executable's absolute path, so the module's place does not depend on the working
    // directory.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return tl::unexpected("cannot find the running program in /proc/self/exe: " + error.message());
    }
    const std::filesystem::path path = program.parent_path() / db::pg_module_path_from_program;
    // Never closed: the store, and the vtables it lives by, stay until the process ends.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        return tl::unexpected(last_dl_error());
    }
    void* entry = ::dlsym(module, db::pg_module_entry_name);
    if (entry == nullptr) {
        return tl::unexpected(last_dl_error());
    }
    // bit_cast turns dlsym's object pointer into the entry's function pointer type; both must have
    // the same size.
    return std::bit_cast<db::PgModuleEntry>(entry);
}

} // namespace

tl::expected<db::PgStoreOpened, std::string> open_postgres_module_store(std::string_view url,
                                                                        const db::SharedWaitObserver& waits) {
    auto entry = load_module();
    if (!entry) {
        return tl::unexpected(std::move(entry.error()));
    }
    db::StoreResult<db::PgStoreOpened> opened;
    (*entry)(url.data(), url.size(), &waits, &opened);
    if (!opened) {
        return tl::unexpected(opened.error().to_string());
    }
    return std::move(*opened);
}

} // namespace quorix
