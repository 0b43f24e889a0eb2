// The host modules a feature reads, declared as data beside its vocabulary
// and bound in the module namespace by set-up, as the import statements at
// the top of a Python module would bind them.
#pragma once

#include <span>
#include <string_view>

namespace tarnwick {

// `import module`, bound as `module`; or `from module import name`, bound as `name`.
struct HostImport {
    const char* module;
    const char* name = "";  // empty: the module itself
};

// Whether two declarations import the same thing. Compares texts, never
// addresses, so that it holds in constant expressions of every build.
constexpr bool same_import(const HostImport& left, const HostImport& right) {
    return std::string_view(left.module) == right.module && std::string_view(left.name) == right.name;
}

// Binds each import in order, relative to the module's package. Throws
// HostError: ImportError for a name the module does not have.
void bind_imports(std::span<const HostImport> imports);

// `logger = logging.getLogger(__name__)`, from the `logging` an import bound.
void bind_module_logger();

}  // namespace tarnwick
