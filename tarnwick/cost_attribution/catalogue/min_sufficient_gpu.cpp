// _min_sufficient_gpu: the cheapest catalogue GPU type whose memory holds a
// requirement. Both tables are read from the module namespace at every call.
#include <vector>

#include "../binding/callables.hpp"
#include "../binding/direct_values.hpp"
#include "../binding/feature_state.hpp"
#include "../binding/host_dict.hpp"
#include "../binding/host_number.hpp"
#include "../binding/host_values.hpp"
#include "../binding/interned_name.hpp"
#include "../binding/module_namespace.hpp"
#include "catalogue_binding.hpp"

namespace tarnwick {
namespace {

constexpr InternedName sort_name(catalogue_vocabulary, "sort");
constexpr InternedName key_name(catalogue_vocabulary, "key");

struct CatalogueState {
    OwnedRef sort_key;  // the key with which _min_sufficient_gpu sorts by rate
};
FeatureState<CatalogueState> catalogue_state;

// Room for every row of the shipped catalogue, so the usual call grows nothing.
constexpr std::size_t kUsualCandidateCount = 16;

struct Candidate {
    OwnedRef name;
    OwnedRef rate;
};

OwnedRef sort_key_body(PyObject* pair) { return steal_or_throw(PySequence_GetItem(pair, 1)); }

constexpr SignatureTable sort_key_signature(catalogue_vocabulary, "lambda", {{"x", ParamClass::Any}});
PyMethodDef sort_key_definition = builtin_definition<sort_key_signature, sort_key_body>();

// The first candidate of the lowest rate, as the host's own stable sort by rate finds it.
PyObject* cheapest(const std::vector<Candidate>& candidates) {
    if (const Candidate* best =
            first_lowest_float(candidates, [](const Candidate& candidate) { return candidate.rate.get(); })) {
        return best->name.get();
    }
    OwnedRef pairs = steal_or_throw(PyList_New(static_cast<Py_ssize_t>(candidates.size())));
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        PyObject* pair = require(PyTuple_Pack(2, candidates[index].name.get(), candidates[index].rate.get()));
        PyList_SET_ITEM(pairs.get(), static_cast<Py_ssize_t>(index), pair);
    }
    PyObject* sort_args[] = {pairs.get(), catalogue_state->sort_key.get()};
    OwnedRef keyword_names = steal_or_throw(PyTuple_Pack(1, key_name.get()));
    OwnedRef sort_result =
        steal_or_throw(PyObject_VectorcallMethod(sort_name.get(), sort_args, 1, keyword_names.get()));
    return PyTuple_GET_ITEM(PyList_GET_ITEM(pairs.get(), 0), 0);
}

}  // namespace

OwnedRef min_sufficient_gpu(double required_vram_gb) {
    OwnedRef capacities = capacity_table.get();
    PriceTable prices;
    if (std::optional<OwnedRef> chosen =
            cheapest_fitting_key(capacities.get(), required_vram_gb, [&] { return prices.table(); })) {
        return std::move(*chosen);
    }
    OwnedRef requirement = make_real(required_vram_gb);
    std::vector<Candidate> candidates;
    candidates.reserve(kUsualCandidateCount);
    walk_dict_items(capacities.get(), [&](PyObject* name, PyObject* capacity) {
        if (host_compare(capacity, Py_GE, requirement.get())) {
            if (OwnedRef rate = prices.rate_of(name)) {
                candidates.push_back({OwnedRef::borrow(name), std::move(rate)});
            }
        }
    });
    if (candidates.empty()) {
        return OwnedRef::borrow(Py_None);
    }
    OwnedRef chosen = OwnedRef::borrow(cheapest(candidates));
    require_text_or_none(chosen.get());
    return chosen;
}

namespace {

constexpr SignatureTable min_sufficient_gpu_signature(catalogue_vocabulary, "_min_sufficient_gpu",
                                                      {{"required_vram_gb", ParamClass::Real}});
PyMethodDef min_sufficient_gpu_definition = builtin_definition<min_sufficient_gpu_signature, min_sufficient_gpu>();

}  // namespace

bool is_own_min_sufficient_gpu(PyObject* function) noexcept {
    return is_builtin_of(function, min_sufficient_gpu_definition);
}

void publish_min_sufficient_gpu() {
    catalogue_state.make().sort_key = make_builtin_function(sort_key_definition);
    OwnedRef function = make_builtin_function(min_sufficient_gpu_definition);
    bind_global("_min_sufficient_gpu", function.get());
}

void release_min_sufficient_gpu() noexcept { catalogue_state.release(); }

}  // namespace tarnwick
