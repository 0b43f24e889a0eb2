/* Reads and writes of an instance's inline values, as the interpreter's own
 * specialised attribute instructions make them. This is the one file that
 * uses the interpreter's internal object layout, which holds within a minor
 * version: a version without a backend here always declines. */
#define Py_BUILD_CORE_MODULE 1
#include "instance_values.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000

#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>

/* The inline values of `object` when `slot` was learnt for its type as the
 * type stands now (a version tag names one state of one type, and any change
 * to the type or its bases gives it a new one); NULL otherwise, or when the
 * instance's attributes have moved to a dictionary. */
static PyDictValues *values_for(PyObject *object, const tarnwick_value_slot *slot)
{
    if (slot->index < 0 || Py_TYPE(object)->tp_version_tag != slot->type_version) {
        return NULL;
    }
    return *_PyObject_ValuesPointer(object);
}

int tarnwick_store_in_slot(PyObject *object, const tarnwick_value_slot *slot, PyObject *value)
{
    if (Py_TYPE(object)->tp_setattro != PyObject_GenericSetAttr) {
        return 0;
    }
    PyDictValues *values = values_for(object, slot);
    if (values == NULL) {
        return 0;
    }
    PyObject *old_value = values->values[slot->index];
    values->values[slot->index] = Py_NewRef(value);
    if (old_value == NULL) {
        _PyDictValues_AddToInsertionOrder(values, slot->index);
    }
    else {
        Py_DECREF(old_value);
    }
    return 1;
}

PyObject *tarnwick_load_from_slot(PyObject *object, const tarnwick_value_slot *slot)
{
    if (Py_TYPE(object)->tp_getattro != PyObject_GenericGetAttr) {
        return NULL;
    }
    PyDictValues *values = values_for(object, slot);
    if (values == NULL) {
        return NULL;
    }
    return Py_XNewRef(values->values[slot->index]);
}

/* The entry of `name` among the attribute names a class shares between its
 * instances, by identity (attribute names are interned); -1 when absent. */
static Py_ssize_t shared_key_index(PyDictKeysObject *keys, PyObject *name)
{
    if (keys == NULL || keys->dk_kind != DICT_KEYS_SPLIT) {
        return -1;
    }
    PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t index = 0; index < keys->dk_nentries; index++) {
        if (entries[index].me_key == name) {
            return index;
        }
    }
    return -1;
}

void tarnwick_learn_slot(PyObject *object, PyObject *name, tarnwick_value_slot *slot)
{
    PyTypeObject *type = Py_TYPE(object);
    if (slot->type_version != 0 && slot->type_version == type->tp_version_tag) {
        return;
    }
    /* Any descriptor in the MRO takes part in the protocol: such names stay
     * generic. The lookup also gives the type a version tag where it can. */
    PyObject *descriptor = _PyType_Lookup(type, name);
    if (!PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) || type->tp_version_tag == 0) {
        return;
    }
    const int inline_values =
        PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
    slot->type_version = type->tp_version_tag;
    slot->index = descriptor == NULL && inline_values
                      ? shared_key_index(((PyHeapTypeObject *)type)->ht_cached_keys, name)
                      : -1;
}

#else

int tarnwick_store_in_slot(PyObject *object, const tarnwick_value_slot *slot, PyObject *value)
{
    (void)object, (void)slot, (void)value;
    return 0;
}

PyObject *tarnwick_load_from_slot(PyObject *object, const tarnwick_value_slot *slot)
{
    (void)object, (void)slot;
    return NULL;
}

void tarnwick_learn_slot(PyObject *object, PyObject *name, tarnwick_value_slot *slot)
{
    (void)object, (void)name, (void)slot;
}

#endif
