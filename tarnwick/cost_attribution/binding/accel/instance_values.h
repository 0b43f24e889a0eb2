/* Where one attribute name lives in the inline values of an ordinary
 * instance, learnt once per type version so that later reads and writes of
 * that name skip the lookups the generic attribute protocol repeats on every
 * access. The interpreter specialises `self.name = value` in the same way;
 * a hint is used only where the generic protocol would read or write exactly
 * that value slot, and every other case takes the generic path. */
#ifndef TARNWICK_INSTANCE_VALUES_H
#define TARNWICK_INSTANCE_VALUES_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accel.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    unsigned int type_version; /* the version tag it was learnt for; 0 when nothing is learnt */
    Py_ssize_t index;          /* the value slot, or -1: the generic path decides for that type */
} tarnwick_value_slot;

/* Stores `value` as the attribute when `slot` proves that the generic
 * __setattr__ would store it in the instance's inline values. Returns 1 when
 * stored, 0 when the caller must take the generic path. Never fails. */
int tarnwick_store_in_slot(PyObject* object, const tarnwick_value_slot* slot, PyObject* value);

/* The attribute as a new reference when `slot` proves that the generic
 * __getattribute__ would return this value slot; NULL, with no exception set,
 * when the caller must take the generic path. */
PyObject* tarnwick_load_from_slot(PyObject* object, const tarnwick_value_slot* slot);

/* Puts in values[i] the attribute of slots[i], borrowed, when every slot
 * proves that the generic __getattribute__ would return that value slot and
 * none is empty: the values stay valid while no host code runs. Returns 1
 * when every value is there, 0 (values unset) when the caller must take the
 * generic path. Never fails. */
int tarnwick_peek_slots(PyObject* object, const tarnwick_value_slot* const* slots, PyObject** values, int count);

/* Learns where `name` lives for instances of the object's type, after the
 * generic path has run; leaves `slot` alone where that is already known or the
 * type has no version tag. Never fails. */
void tarnwick_learn_slot(PyObject* object, PyObject* name, tarnwick_value_slot* slot);

/* Stores values[i] as the attribute of slots[i], in order, when every slot
 * proves that the generic __setattr__ would store it in the instance's
 * inline values and every one of those values is still empty (a fresh
 * instance): nothing is released, so no host code can run between the
 * stores, and the result is that of the stores made one by one. Returns 1
 * when stored, 0 (nothing stored) when the caller must take the generic
 * path. Never fails. */
int tarnwick_store_in_empty_slots(PyObject* object, const tarnwick_value_slot* const* slots, PyObject* const* values,
                                  int count);

/* 1 when `dict`, an exact dict, keeps exact str keys only (its keys table
 * is of the str kind): looking an exact str up in it then compares str with
 * str and runs no host code. 0 when that is not known. Never fails. */
int tarnwick_dict_has_str_keys_only(PyObject* dict);

#ifdef __cplusplus
}
#endif

#endif
