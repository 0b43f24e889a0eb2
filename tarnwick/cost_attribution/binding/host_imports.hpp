// The host modules a feature reads, declared as data beside its vocabulary
// and bound in the module namespace by set-up, as the import statements at
// the top of a Python module would bind them.
#pragma once

#include <span>

namespace tarnwick {

// `import module`, bound as `module`; or `from module import name`, bound as `name`.
struct HostImport {
    const char* module;
    const char* name = nullptr;  // null: the module itself
};

// Binds each import in order, relative to the module's package. Throws
// HostError: ImportError for a name the module does not have.
void bind_imports(std::span<const HostImport> imports);

// `logger = logging.getLogger(__name__)`, from the `logging` an import bound.
void bind_module_logger();

}  // namespace tarnwick
