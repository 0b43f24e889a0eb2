/* Reads and writes of an instance's inline values, as the interpreter's own
 * specialised attribute instructions make them, and the kind of a dict's
 * keys table. This is the one file that uses the interpreter's internal
 * object layout, which holds within a minor
 * version only: each version with a backend has one block below saying where
 * an instance keeps its values, and any other version (or a build with the
 * shortcuts off) always declines. */
#define Py_BUILD_CORE_MODULE 1
#include "instance_values.h"

#if TARNWICK_ACCEL_ENABLED && !defined(Py_GIL_DISABLED)
#define HAS_VALUES_BACKEND 1
#include <internal/pycore_dict.h>
#include <internal/pycore_object.h>
#endif

/* Each block gives, for a type whose version tag a slot was learnt for:
 * whether its instances start with inline values at all, and the values of one
 * instance that the generic protocol would read or write now, or NULL. */
#if defined(HAS_VALUES_BACKEND) && PY_VERSION_HEX < 0x030C0000

/* 3.11: a pointer in front of the object leads to the values; the interpreter
 * clears it when it moves the attributes to a dictionary. */
static int keeps_values_inline(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT); }

static PyDictValues* values_to_read(PyObject* object) { return *_PyObject_ValuesPointer(object); }

static PyDictValues* values_to_write(PyObject* object) { return values_to_read(object); }

#elif defined(HAS_VALUES_BACKEND) && PY_VERSION_HEX < 0x030D0000

/* 3.12: a word in front of the object holds either the values, tagged in its low
 * bit, or the dictionary the attributes have moved to. */
static int keeps_values_inline(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT); }

static PyDictValues* values_to_read(PyObject* object) {
    PyDictOrValues dict_or_values = *_PyObject_DictOrValuesPointer(object);
    return _PyDictOrValues_IsValues(dict_or_values) ? _PyDictOrValues_GetValues(dict_or_values) : NULL;
}

static PyDictValues* values_to_write(PyObject* object) { return values_to_read(object); }

#elif defined(HAS_VALUES_BACKEND) && PY_VERSION_HEX < 0x03100000

/* 3.13 to 3.15: the values follow the object's header in the same
 * allocation, and stay valid until the attributes move to a dictionary of
 * their own. A dictionary made for them while they are valid shares them;
 * writes then go through it, so that its size and version follow. 3.14 and
 * 3.15 keep 3.13's layout and its specialised attribute instructions' steps
 * (the same flag, values, insertion order and shared keys). */
static int keeps_values_inline(PyTypeObject* type) { return PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES); }

static PyDictValues* values_to_read(PyObject* object) {
    PyDictValues* values = _PyObject_InlineValues(object);
    return values->valid ? values : NULL;
}

static PyDictValues* values_to_write(PyObject* object) {
    return _PyObject_GetManagedDict(object) == NULL ? values_to_read(object) : NULL;
}

#elif defined(HAS_VALUES_BACKEND)
#error "a host release the shortcuts know has no block here"
#endif

#ifdef HAS_VALUES_BACKEND

/* Whether `slot` was learnt for the object's type as the type stands now: a
 * version tag names one state of one type, and any change to the type or its
 * bases gives it a new one. */
static int learnt_for_type_of(PyObject* object, const tarnwick_value_slot* slot) {
    return slot->index >= 0 && Py_TYPE(object)->tp_version_tag == slot->type_version;
}

int tarnwick_store_in_slot(PyObject* object, const tarnwick_value_slot* slot, PyObject* value) {
    if (Py_TYPE(object)->tp_setattro != PyObject_GenericSetAttr || !learnt_for_type_of(object, slot)) {
        return 0;
    }
    PyDictValues* values = values_to_write(object);
    if (values == NULL) {
        return 0;
    }
    PyObject* old_value = values->values[slot->index];
    values->values[slot->index] = Py_NewRef(value);
    if (old_value == NULL) {
        /* A new (or deleted and re-added) attribute comes last. */
        _PyDictValues_AddToInsertionOrder(values, slot->index);
    } else {
        Py_DECREF(old_value);
    }
    return 1;
}

int tarnwick_store_in_empty_slots(PyObject* object, const tarnwick_value_slot* const* slots, PyObject* const* values,
                                  int count) {
    PyTypeObject* type = Py_TYPE(object);
    const unsigned int version = type->tp_version_tag;
    if (type->tp_setattro != PyObject_GenericSetAttr || version == 0) {
        return 0;
    }
    /* A slot learnt for this type first: it proves that the type's instances
     * have inline values to look at at all. */
    if (count == 0 || slots[0]->type_version != version || slots[0]->index < 0) {
        return 0;
    }
    PyDictValues* inline_values = values_to_write(object);
    if (inline_values == NULL) {
        return 0;
    }
    PyObject** cells = inline_values->values;
    for (int i = 0; i < count; i++) {
        if (slots[i]->type_version != version || slots[i]->index < 0 || cells[slots[i]->index] != NULL) {
            return 0;
        }
    }
    for (int i = 0; i < count; i++) {
        const Py_ssize_t index = slots[i]->index;
        cells[index] = Py_NewRef(values[i]);
        _PyDictValues_AddToInsertionOrder(inline_values, index);
    }
    return 1;
}

PyObject* tarnwick_load_from_slot(PyObject* object, const tarnwick_value_slot* slot) {
    if (Py_TYPE(object)->tp_getattro != PyObject_GenericGetAttr || !learnt_for_type_of(object, slot)) {
        return NULL;
    }
    PyDictValues* values = values_to_read(object);
    if (values == NULL) {
        return NULL;
    }
    /* An empty slot (a deleted attribute) is the protocol's to report. */
    return Py_XNewRef(values->values[slot->index]);
}

int tarnwick_peek_slots(PyObject* object, const tarnwick_value_slot* const* slots, PyObject** values, int count) {
    PyTypeObject* type = Py_TYPE(object);
    const unsigned int version = type->tp_version_tag;
    if (type->tp_getattro != PyObject_GenericGetAttr || version == 0) {
        return 0;
    }
    /* A slot learnt for this type first: it proves that the type's instances
     * have inline values to look at at all. */
    if (count == 0 || slots[0]->type_version != version || slots[0]->index < 0) {
        return 0;
    }
    PyDictValues* inline_values = values_to_read(object);
    if (inline_values == NULL) {
        return 0;
    }
    PyObject** cells = inline_values->values;
    for (int i = 0; i < count; i++) {
        if (slots[i]->type_version != version || slots[i]->index < 0) {
            return 0;
        }
        values[i] = cells[slots[i]->index];
        if (values[i] == NULL) {
            return 0;
        }
    }
    return 1;
}

/* The entry of `name` among the attribute names a class shares between its
 * instances, by identity (attribute names are interned); -1 when absent. */
static Py_ssize_t shared_key_index(PyDictKeysObject* keys, PyObject* name) {
    if (keys == NULL || keys->dk_kind != DICT_KEYS_SPLIT) {
        return -1;
    }
    PyDictUnicodeEntry* entries = DK_UNICODE_ENTRIES(keys);
    for (Py_ssize_t index = 0; index < keys->dk_nentries; index++) {
        if (entries[index].me_key == name) {
            return index;
        }
    }
    return -1;
}

/* Whether a class attribute found for a name leaves reads and writes of that
 * name to the instance: a value whose type has neither __get__ nor __set__
 * (a field's default, say). The generic protocol then stores in the instance
 * and reads the instance's value first, the class's only when the instance
 * has none. Its type must be immutable, so that it cannot gain them later
 * without the class's version tag moving. */
static int leaves_name_to_instance(PyObject* class_attribute) {
    PyTypeObject* type = Py_TYPE(class_attribute);
    return PyType_HasFeature(type, Py_TPFLAGS_IMMUTABLETYPE) && type->tp_descr_get == NULL &&
           type->tp_descr_set == NULL;
}

void tarnwick_learn_slot(PyObject* object, PyObject* name, tarnwick_value_slot* slot) {
    PyTypeObject* type = Py_TYPE(object);
    if (slot->type_version != 0 && slot->type_version == type->tp_version_tag) {
        return;
    }
    /* Any descriptor in the MRO takes part in the protocol: such names stay
     * generic. The lookup also gives the type a version tag where it can; 0
     * means it has none now (a host may stop tagging a class that changes
     * often), and nothing can be learnt. */
    PyObject* class_attribute = _PyType_Lookup(type, name);
    if (type->tp_version_tag == 0) {
        return;
    }
    const int inline_values = PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) && keeps_values_inline(type);
    const int instance_decides = class_attribute == NULL || leaves_name_to_instance(class_attribute);
    slot->type_version = type->tp_version_tag;
    slot->index =
        instance_decides && inline_values ? shared_key_index(((PyHeapTypeObject*)type)->ht_cached_keys, name) : -1;
}

int tarnwick_dict_has_str_keys_only(PyObject* dict) {
    return ((PyDictObject*)dict)->ma_keys->dk_kind != DICT_KEYS_GENERAL;
}

#else

int tarnwick_store_in_slot(PyObject* object, const tarnwick_value_slot* slot, PyObject* value) {
    (void)object, (void)slot, (void)value;
    return 0;
}

int tarnwick_store_in_empty_slots(PyObject* object, const tarnwick_value_slot* const* slots, PyObject* const* values,
                                  int count) {
    (void)object, (void)slots, (void)values, (void)count;
    return 0;
}

PyObject* tarnwick_load_from_slot(PyObject* object, const tarnwick_value_slot* slot) {
    (void)object, (void)slot;
    return NULL;
}

int tarnwick_peek_slots(PyObject* object, const tarnwick_value_slot* const* slots, PyObject** values, int count) {
    (void)object, (void)slots, (void)values, (void)count;
    return 0;
}

void tarnwick_learn_slot(PyObject* object, PyObject* name, tarnwick_value_slot* slot) {
    (void)object, (void)name, (void)slot;
}

int tarnwick_dict_has_str_keys_only(PyObject* dict) {
    (void)dict;
    return 0;
}

#endif
