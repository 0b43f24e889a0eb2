// tarnwick._line_scan: the runs report's compiled shortcuts, from the results
// file reader's block scan to a row's JSON text. A module of its own, beside
// the cost module: the reader and the report are plain Python and keep their
// own ways, which these must match exactly; each takes the compiled answer
// when there is one and its own when it declines.
//
// last_lines(block, end, /) -> (count, [(run_id, index, start, stop, process), ...]) | None
//   Declines (None) wherever some line of block[:end] lacks the writer's
//   shape (scan/last_lines.hpp).
// record(line, /) -> dict | None
//   json.loads(line.decode("utf-8", "surrogatepass")) for a line holding an
//   object of plain JSON (scan/plain_json.hpp); declines (None) for any
//   other line, which the reader then decodes itself.
//
// row(record, /) -> bytes | None
//   The packed row runs_model.row_of makes of a record dict
//   (rows/run_row.hpp); declines (None) for a record whose times or values
//   are not of the kinds the writer writes, which row_of then reads itself.
// run_text(packed, num_gpus, after_name, after_hours, end, /) -> str | None
//   A run's text in the report's JSON, as runs_text lays it out, made of
//   its packed row and its kind's texts; declines (None) for an infinite
//   figure, which json refuses, and a start or kind text it leaves to the
//   host's own formatting.
//
// All always decline when built without the speed-only shortcuts or for a
// host they do not know.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "binding/accel/accel.h"
#include "binding/owned_ref.hpp"
#include "rows/run_row.hpp"
#include "scan/exact_decimal.hpp"
#include "scan/last_lines.hpp"
#include "scan/plain_allocator.hpp"
#include "scan/plain_json.hpp"

namespace tarnwick {
namespace {

constexpr const char* kModuleName = "tarnwick._line_scan";

// The least a thread of the scan is given: below it, starting one costs more
// than it saves.
constexpr Py_ssize_t kPartBytes = 1 << 18;

// Into how many parts, each scanned on a thread of its own, a block of `size` bytes is cut.
std::size_t parts_for(Py_ssize_t size) {
    static const std::size_t processors = std::max(1U, std::thread::hardware_concurrency());
    return std::clamp(static_cast<std::size_t>(size / kPartBytes), std::size_t{1}, processors);
}

// The host objects of a block's answer; null with the error set when one cannot be made.
OwnedRef answer(const scan::BlockLines& lines) {
    OwnedRef runs = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(lines.last.size())));
    if (!runs) {
        return {};
    }
    Py_ssize_t at = 0;
    for (const scan::LastLine& last : lines.last) {
        OwnedRef entry =
            OwnedRef::steal(Py_BuildValue("(y#nnnO)", last.run_id.data(), static_cast<Py_ssize_t>(last.run_id.size()),
                                          static_cast<Py_ssize_t>(last.index), static_cast<Py_ssize_t>(last.start),
                                          static_cast<Py_ssize_t>(last.stop), last.process ? Py_True : Py_False));
        if (!entry) {
            return {};
        }
        PyList_SET_ITEM(runs.get(), at++, entry.release());
    }
    return OwnedRef::steal(Py_BuildValue("(nN)", static_cast<Py_ssize_t>(lines.count), runs.release()));
}

PyObject* last_lines(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 2 || !PyBytes_Check(args[0]) || !PyLong_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "last_lines(block, end, /) takes bytes and an int");
        return nullptr;
    }
    const Py_ssize_t end = PyLong_AsSsize_t(args[1]);
    if (end == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (end < 0 || end > PyBytes_GET_SIZE(args[0])) {
        PyErr_SetString(PyExc_ValueError, "last_lines: end is outside the block");
        return nullptr;
    }
    if constexpr (!accel::kEnabled) {
        Py_RETURN_NONE;
    }
    const std::string_view block(PyBytes_AS_STRING(args[0]), static_cast<std::size_t>(end));
    std::optional<scan::BlockLines> lines;
    bool out_of_memory = false;
    // The bytes cannot change and the caller holds them: other threads run
    // while a block is scanned.
    PyThreadState* const host = PyEval_SaveThread();
    try {
        lines = scan::last_lines(block, parts_for(end));
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    PyEval_RestoreThread(host);
    if (out_of_memory) {
        return PyErr_NoMemory();
    }
    if (!lines) {
        Py_RETURN_NONE;
    }
    return answer(*lines).release();
}

// The keys of records, decoded once: every line repeats the same few dozen,
// and a key made again is decoded and hashed again. Kept by the module,
// whose state each interpreter holds apart.
class KeyCache {
public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() {
        for (auto& [text, key] : keys_) {
            Py_DECREF(key);
        }
    }

    // A new reference to the key spelled `utf8`; null with the error set
    // (UnicodeDecodeError when it is no UTF-8).
    PyObject* key(std::string_view utf8) {
        const auto found = keys_.find(utf8);
        if (found != keys_.end()) {
            return Py_NewRef(found->second);
        }
        PyObject* key = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
        if (key != nullptr && keys_.size() < kMostKeys && utf8.size() <= kLongestKey) {
            // Hashed once, here, for every dict it goes into.
            if (PyObject_Hash(key) == -1) {
                Py_DECREF(key);
                return nullptr;
            }
            keys_.emplace(std::string(utf8), Py_NewRef(key));
        }
        return key;
    }

private:
    // Bounds for a file whose keys are not the writer's.
    static constexpr std::size_t kMostKeys = 512;
    static constexpr std::size_t kLongestKey = 64;

    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, PyObject*, Hash, std::equal_to<>,
                       scan::PlainAllocator<std::pair<const std::string, PyObject*>>>
        keys_;
};

// The record keys a row is made of: figures first, in the row's order.
constexpr std::array<std::string_view, 11> kRowKeys = {"training_hours",
                                                       "baseline_total_cost_usd",
                                                       "tarnwick_total_cost_usd",
                                                       "cost_savings_usd",
                                                       "cost_savings_pct",
                                                       "vram_savings_gb",
                                                       "started_at",
                                                       "finished_at",
                                                       "updated_at",
                                                       "run_id",
                                                       "run_name"};

struct ModuleState {
    KeyCache* keys;  // made on first use
    // kRowKeys as the record reader's own key objects, found by identity;
    // made on first use.
    std::array<PyObject*, kRowKeys.size()> row_keys;
};

// The cache, made on first use; null with the error set.
KeyCache* keys_of(ModuleState& state) {
    if (state.keys == nullptr) {
        try {
            state.keys = new KeyCache;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        }
    }
    return state.keys;
}

// How a host value reads, in a record or a row: a value, none, a decline
// (the host's reader knows the value better) or a failure with the error set.
enum class Read { kValue, kNone, kDecline, kFailed };

// After a host call failed: an error of `kind` is a decline, cleared; any
// other stays set and is a failure.
Read declined_on(PyObject* kind) {
    if (PyErr_ExceptionMatches(kind)) {
        PyErr_Clear();
        return Read::kDecline;
    }
    return Read::kFailed;
}

// Host objects for the plain JSON reader. A string that is no UTF-8 is a
// decline, as is every shape the reader leaves to json; any other failure
// (out of memory) leaves its error set and `failed` true.
class HostValues {
public:
    using Value = OwnedRef;

    explicit HostValues(KeyCache& keys) : keys_(keys) {}

    bool failed = false;

    Value string(std::string_view utf8) {
        // As the reader decodes the whole line: surrogates encoded as three
        // bytes are kept, anything else that is no UTF-8 fails.
        Value text =
            OwnedRef::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass"));
        if (!text) {
            declines_on(PyExc_UnicodeDecodeError);
        }
        return text;
    }
    Value integer(std::int64_t value) { return checked(PyLong_FromLongLong(value)); }
    Value decimal(std::string_view text) {
        // float(text), as json reads a number with a fraction or exponent;
        // the text is a JSON number followed by a byte that ends it.
        if (const std::optional<double> exact = scan::exact_decimal(text)) {
            return checked(PyFloat_FromDouble(*exact));
        }
        char* end = nullptr;
        const double value = PyOS_string_to_double(text.data(), &end, nullptr);
        if (value == -1.0 && PyErr_Occurred()) {
            // No float there after all: json's to judge.
            declines_on(PyExc_ValueError);
            return {};
        }
        if (end != text.data() + text.size()) {
            return {};
        }
        return checked(PyFloat_FromDouble(value));
    }
    Value literal(bool value) { return OwnedRef::borrow(value ? Py_True : Py_False); }
    Value null() { return OwnedRef::borrow(Py_None); }
    Value object() { return checked(PyDict_New()); }
    bool put(Value& object, std::string_view key, Value item) {
        const Value name = OwnedRef::steal(keys_.key(key));
        if (!name) {
            declines_on(PyExc_UnicodeDecodeError);
            return false;
        }
        return status(PyDict_SetItem(object.get(), name.get(), item.get()));
    }
    Value array() { return checked(PyList_New(0)); }
    bool push(Value& array, Value item) { return status(PyList_Append(array.get(), item.get())); }

private:
    // After a host call failed: an error of `kind` is a decline, cleared;
    // any other stays set and fails the reading.
    void declines_on(PyObject* kind) {
        if (declined_on(kind) == Read::kFailed) {
            failed = true;
        }
    }
    Value checked(PyObject* made) {
        failed = failed || made == nullptr;
        return OwnedRef::steal(made);
    }
    bool status(int result) {
        failed = failed || result != 0;
        return result == 0;
    }

    KeyCache& keys_;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

PyObject* record(PyObject* module, PyObject* line) noexcept {
    if (!PyBytes_Check(line)) {
        PyErr_SetString(PyExc_TypeError, "record(line, /) takes bytes");
        return nullptr;
    }
    if constexpr (!accel::kEnabled) {
        Py_RETURN_NONE;
    }
    const std::string_view text(PyBytes_AS_STRING(line), static_cast<std::size_t>(PyBytes_GET_SIZE(line)));
    // A line starting with a byte order mark, or not with an object: the reader's own.
    const std::size_t first = text.find_first_not_of(" \t\n\r");
    if (first == std::string_view::npos || text[first] != '{' || text.starts_with(kByteOrderMark)) {
        Py_RETURN_NONE;
    }
    KeyCache* const keys = keys_of(*static_cast<ModuleState*>(PyModule_GetState(module)));
    if (keys == nullptr) {
        return nullptr;
    }
    std::optional<OwnedRef> read;
    bool failed = false;
    try {
        HostValues values(*keys);
        read = scan::PlainJson<HostValues>(text, values).read();
        failed = values.failed;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    if (failed) {
        return nullptr;
    }
    if (!read) {
        Py_RETURN_NONE;
    }
    return read->release();
}

// A figure as row_of reads one: a finite number, or none (NaN) for null, a
// flag, text or anything else a record may hold there.
Read read_figure(PyObject* value, double& figure) {
    figure = std::numeric_limits<double>::quiet_NaN();
    if (value == nullptr || value == Py_None || PyBool_Check(value) || PyUnicode_CheckExact(value) ||
        PyList_CheckExact(value) || PyDict_CheckExact(value)) {
        return Read::kNone;
    }
    if (PyFloat_CheckExact(value)) {
        const double number = PyFloat_AS_DOUBLE(value);
        if (std::isfinite(number)) {
            figure = number;
        }
        return Read::kValue;
    }
    if (PyLong_CheckExact(value)) {
        const double number = PyLong_AsDouble(value);
        if (number == -1.0 && PyErr_Occurred()) {
            // An integer of some 310 digits: no figure.
            return declined_on(PyExc_OverflowError) == Read::kDecline ? Read::kNone : Read::kFailed;
        }
        figure = number;
        return Read::kValue;
    }
    return Read::kDecline;  // a subclass: the host's to read
}

// Text's UTF-8, or none for a value that is no text.
Read read_text(PyObject* value, std::string_view& text) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        return Read::kNone;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
    if (utf8 == nullptr) {
        return declined_on(PyExc_UnicodeEncodeError);  // a lone surrogate
    }
    text = std::string_view(utf8, static_cast<std::size_t>(size));
    return Read::kValue;
}

// A time as row_of reads one; text in a form other than the writer's is
// the host's to read.
Read read_moment(PyObject* value, std::optional<rows::Moment>& moment) {
    std::string_view text;
    const Read read = read_text(value, text);
    if (read != Read::kValue) {
        return read;
    }
    moment = rows::read_time(text);
    return moment ? Read::kValue : Read::kDecline;
}

// kRowKeys as the reader's key objects; false with the error set when one cannot be made.
bool row_keys_of(ModuleState& state) {
    if (state.row_keys[0] != nullptr) {
        return true;
    }
    KeyCache* const keys = keys_of(state);
    if (keys == nullptr) {
        return false;
    }
    std::array<PyObject*, kRowKeys.size()> made{};
    for (std::size_t i = 0; i < kRowKeys.size(); ++i) {
        made[i] = keys->key(kRowKeys[i]);
        if (made[i] == nullptr) {
            for (PyObject* key : made) {
                Py_XDECREF(key);
            }
            return false;
        }
    }
    state.row_keys = made;
    return true;
}

PyObject* row(PyObject* module, PyObject* record) noexcept {
    if constexpr (!accel::kEnabled) {
        Py_RETURN_NONE;
    }
    if (!PyDict_CheckExact(record)) {
        Py_RETURN_NONE;
    }
    auto& state = *static_cast<ModuleState*>(PyModule_GetState(module));
    if (!row_keys_of(state)) {
        return nullptr;
    }
    // Held while the row is made: a lookup may run a key's own comparison,
    // which may change the dict, and the texts are read in place.
    std::array<OwnedRef, kRowKeys.size()> values;
    for (std::size_t i = 0; i < kRowKeys.size(); ++i) {
        values[i] = OwnedRef::borrow(PyDict_GetItemWithError(record, state.row_keys[i]));
        if (!values[i] && PyErr_Occurred()) {
            return nullptr;
        }
    }
    const auto value = [&](std::size_t key) { return values[key].get(); };
    rows::Row made{};
    std::optional<rows::Moment> finished, updated;
    // Each read in turn, until one fails or declines.
    const auto goes_on = [](Read read) { return read == Read::kValue || read == Read::kNone; };
    Read read = Read::kNone;
    for (std::size_t i = 0; i < rows::kFigures && goes_on(read); ++i) {
        read = read_figure(value(i), made.figures[i]);
    }
    std::string_view run_id, name;
    Read run_id_read = Read::kNone, name_read = Read::kNone;
    read = goes_on(read) ? read_moment(value(6), made.start) : read;
    read = goes_on(read) ? read_moment(value(7), finished) : read;
    read = goes_on(read) ? read_moment(value(8), updated) : read;
    read = goes_on(read) ? (run_id_read = read_text(value(9), run_id)) : read;
    read = goes_on(read) ? (name_read = read_text(value(10), name)) : read;
    if (read == Read::kFailed) {
        return nullptr;
    }
    if (read == Read::kDecline) {
        Py_RETURN_NONE;
    }
    made.end = finished ? finished : updated;
    if (!made.start || !made.end) {
        // Lines of the older format: their times are worked out by the host.
        Py_RETURN_NONE;
    }
    if (run_id_read == Read::kValue) {
        made.run_id = run_id;
    }
    if (name_read == Read::kValue) {
        made.name = name;
    }
    try {
        const std::optional<std::string> packed = rows::pack(made);
        if (!packed) {
            Py_RETURN_NONE;
        }
        return PyBytes_FromStringAndSize(packed->data(), static_cast<Py_ssize_t>(packed->size()));
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

// A float as the host's repr() writes it, for those the core leaves to it
// (more than 15 digits, an exponent); false with the error set when it fails.
bool host_float(std::string& out, double value) {
    char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
        return false;
    }
    try {
        out += text;
    } catch (...) {
        PyMem_Free(text);
        throw;
    }
    PyMem_Free(text);
    return true;
}

PyObject* run_text(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 5 || !PyBytes_Check(args[0]) || (args[1] != Py_None && !PyLong_Check(args[1])) ||
        !PyUnicode_Check(args[2]) || !PyUnicode_Check(args[3]) || !PyUnicode_Check(args[4])) {
        PyErr_SetString(PyExc_TypeError,
                        "run_text(packed, num_gpus, after_name, after_hours, end, /) takes bytes, an int or None "
                        "and three str");
        return nullptr;
    }
    if constexpr (!accel::kEnabled) {
        Py_RETURN_NONE;
    }
    double num_gpus = std::numeric_limits<double>::quiet_NaN();
    if (args[1] != Py_None) {
        num_gpus = PyLong_AsDouble(args[1]);
        if (num_gpus == -1.0 && PyErr_Occurred()) {
            // A count past the float range: the host's own arithmetic says so.
            return declined_on(PyExc_OverflowError) == Read::kDecline ? Py_NewRef(Py_None) : nullptr;
        }
    }
    std::array<std::string_view, 3> texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Read read = read_text(args[2 + i], texts[i]);
        if (read != Read::kValue) {
            return read == Read::kFailed ? nullptr : Py_NewRef(Py_None);
        }
    }
    const std::optional<rows::Row> unpacked =
        rows::unpack(std::string_view(PyBytes_AS_STRING(args[0]), static_cast<std::size_t>(PyBytes_GET_SIZE(args[0]))));
    if (!unpacked) {
        Py_RETURN_NONE;
    }
    try {
        std::string text;
        text.reserve(1024);
        if (!rows::write_run(text, *unpacked, num_gpus, {texts[0], texts[1], texts[2]}, &host_float)) {
            if (PyErr_Occurred()) {
                return nullptr;
            }
            Py_RETURN_NONE;
        }
        // The id and name were packed with their surrogates as three bytes each.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
}

PyMethodDef methods[] = {
    {"last_lines", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&last_lines)), METH_FASTCALL,
     "last_lines(block, end, /)\n--\n\n"
     "Each run's last line in block[:end] when every line there has the writer's\n"
     "shape: (lines, [(run_id, index, start, stop, process), ...]); None otherwise."},
    {"record", &record, METH_O,
     "record(line, /)\n--\n\n"
     "The dict a line of plain JSON holds, as json.loads reads it; None for any\n"
     "other line."},
    {"row", &row, METH_O,
     "row(record, /)\n--\n\n"
     "The packed row runs_model.row_of makes of a record dict; None for a record\n"
     "it leaves to row_of."},
    {"run_text", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&run_text)), METH_FASTCALL,
     "run_text(packed, num_gpus, after_name, after_hours, end, /)\n--\n\n"
     "A run's text in the runs report's JSON, made of its packed row and its\n"
     "kind's texts; None where it leaves the text to the report."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

void free_state(void* module) {
    auto* state = static_cast<ModuleState*>(PyModule_GetState(static_cast<PyObject*>(module)));
    if (state != nullptr) {
        for (PyObject*& key : state->row_keys) {
            Py_CLEAR(key);
        }
        delete state->keys;
        state->keys = nullptr;
    }
}

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "The runs report's compiled shortcuts: the results file reader's block scan\n"
    "and line reader, and a row's packing and JSON text.",
    sizeof(ModuleState),
    methods,
    slots,
    nullptr,
    nullptr,
    free_state,
};

}  // namespace
}  // namespace tarnwick

PyMODINIT_FUNC PyInit__line_scan() { return PyModuleDef_Init(&tarnwick::definition); }
