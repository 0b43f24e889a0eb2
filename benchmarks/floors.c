/* The least work the interpreter needs for the call shape of each benchmark
 * operation: small C functions and types that take the same arguments and
 * give back the same kind of object, with none of the operation's own rules.
 * `make bench` builds this file against each interpreter it measures and
 * sets the module's counts against these.
 *
 * bind(record_class, capacities, prices, record_values) must run first: the
 * floors build the record class the module publishes, from the sixteen field
 * values of a real record, and walk the module's own tables. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define RECORD_FIELDS 16
#define TRACKER_SLOTS 11

static PyObject *record_class, *record_init, *capacities, *prices, *record_values;

/* object.__new__(record_class), then the class's generated __init__ with the
 * sixteen field values by position (the function taken at bind()): what
 * every operation that returns a record needs at least. `values` has a free slot before it for the instance. */
static PyObject *make_record(PyObject **values)
{
    PyTypeObject *type = (PyTypeObject *)record_class;
    PyObject *no_args = PyTuple_New(0);
    if (no_args == NULL) {
        return NULL;
    }
    PyObject *record = type->tp_new(type, no_args, NULL);
    Py_DECREF(no_args);
    if (record == NULL) {
        return NULL;
    }
    values[-1] = record;
    PyObject *result = PyObject_Vectorcall(record_init, values - 1, RECORD_FIELDS + 1, NULL);
    if (result == NULL) {
        Py_DECREF(record);
        return NULL;
    }
    Py_DECREF(result);
    return record;
}

/* --- the tracker: a GC object with eleven slots ------------------------------ */

typedef struct {
    PyObject_HEAD
    PyObject *slots[TRACKER_SLOTS];
} Tracker;

enum { GPU_TYPE, NUM_GPUS, RATE, BASELINE_TYPE, BASELINE_RATE, START, END, BASELINE_VRAM, TARNWICK_VRAM,
       OVERHEAD, OOM_RISK };

static PyObject *zero, *default_rate;

/* Tracker(gpu_type, num_gpus): the type call, checked arguments and eleven
 * stored slots. */
static PyObject *tracker_vectorcall(PyObject *cls, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || kwnames != NULL || !PyUnicode_CheckExact(args[0]) || !PyLong_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "Tracker(gpu_type: str, num_gpus: int)");
        return NULL;
    }
    PyTypeObject *type = (PyTypeObject *)cls;
    Tracker *self = (Tracker *)type->tp_alloc(type, 0);
    if (self == NULL) {
        return NULL;
    }
    PyObject *initial[TRACKER_SLOTS] = {args[0], args[1], default_rate, args[0], default_rate, Py_None,
                                        Py_None, zero, zero, zero, Py_False};
    for (int i = 0; i < TRACKER_SLOTS; i++) {
        self->slots[i] = Py_NewRef(initial[i]);
    }
    return (PyObject *)self;
}

static int tracker_traverse(Tracker *self, visitproc visit, void *arg)
{
    for (int i = 0; i < TRACKER_SLOTS; i++) {
        Py_VISIT(self->slots[i]);
    }
    return 0;
}

static int tracker_clear(Tracker *self)
{
    for (int i = 0; i < TRACKER_SLOTS; i++) {
        Py_CLEAR(self->slots[i]);
    }
    return 0;
}

static void tracker_dealloc(Tracker *self)
{
    PyObject_GC_UnTrack(self);
    tracker_clear(self);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* tracker.update_baseline_vram(gb, oom_risk): a fast-call method storing two slots. */
static PyObject *tracker_update(Tracker *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 || !PyFloat_CheckExact(args[0]) || !PyBool_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "update_baseline_vram(gb: float, oom_risk: bool)");
        return NULL;
    }
    Py_SETREF(self->slots[BASELINE_VRAM], Py_NewRef(args[0]));
    Py_SETREF(self->slots[OOM_RISK], Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

/* tracker.stop_at(start, end): the benchmark's set-up, not measured. */
static PyObject *tracker_stop_at(Tracker *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 || !PyFloat_CheckExact(args[0]) || !PyFloat_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "stop_at(start: float, end: float)");
        return NULL;
    }
    Py_SETREF(self->slots[START], Py_NewRef(args[0]));
    Py_SETREF(self->slots[END], Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

/* tracker.report(): the record built from ready values. */
static PyObject *tracker_report(Tracker *Py_UNUSED(self), PyObject *Py_UNUSED(ignored))
{
    PyObject *call[1 + RECORD_FIELDS];
    for (int i = 0; i < RECORD_FIELDS; i++) {
        call[1 + i] = PyTuple_GET_ITEM(record_values, i);
    }
    return make_record(call + 1);
}

/* tracker.training_hours: a getset property computing a new float from two slots. */
static PyObject *tracker_hours(Tracker *self, void *Py_UNUSED(closure))
{
    PyObject *start = self->slots[START], *end = self->slots[END];
    if (!PyFloat_CheckExact(start) || !PyFloat_CheckExact(end)) {
        return PyFloat_FromDouble(0.0);
    }
    return PyFloat_FromDouble((PyFloat_AS_DOUBLE(end) - PyFloat_AS_DOUBLE(start)) / 3600.0);
}

static PyMethodDef tracker_methods[] = {
    {"update_baseline_vram", (PyCFunction)(void (*)(void))tracker_update, METH_FASTCALL, NULL},
    {"stop_at", (PyCFunction)(void (*)(void))tracker_stop_at, METH_FASTCALL, NULL},
    {"report", (PyCFunction)tracker_report, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyGetSetDef tracker_getset[] = {
    {"training_hours", (getter)tracker_hours, NULL, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyTypeObject TrackerType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floors.Tracker",
    .tp_basicsize = sizeof(Tracker),
    .tp_dealloc = (destructor)tracker_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = (traverseproc)tracker_traverse,
    .tp_clear = (inquiry)tracker_clear,
    .tp_methods = tracker_methods,
    .tp_getset = tracker_getset,
    .tp_alloc = PyType_GenericAlloc,
    .tp_free = PyObject_GC_Del,
    .tp_vectorcall = tracker_vectorcall,
};

/* --- the text: tp_str copying a ready text ----------------------------------- */

typedef struct {
    PyObject_HEAD
    PyObject *text;
} Text;

static PyObject *text_new(PyTypeObject *type, PyObject *args, PyObject *Py_UNUSED(kwargs))
{
    PyObject *text;
    if (!PyArg_ParseTuple(args, "U", &text)) {
        return NULL;
    }
    Text *self = (Text *)type->tp_alloc(type, 0);
    if (self != NULL) {
        self->text = Py_NewRef(text);
    }
    return (PyObject *)self;
}

static void text_dealloc(Text *self)
{
    Py_XDECREF(self->text);
    Py_TYPE(self)->tp_free((PyObject *)self);
}

/* str(text): a new str of the same characters. */
static PyObject *text_str(Text *self)
{
    PyObject *ready = self->text;
    Py_ssize_t length = PyUnicode_GET_LENGTH(ready);
    PyObject *copy = PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(ready));
    if (copy != NULL) {
        memcpy(PyUnicode_DATA(copy), PyUnicode_DATA(ready), (size_t)(length * PyUnicode_KIND(ready)));
    }
    return copy;
}

static PyTypeObject TextType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floors.Text",
    .tp_basicsize = sizeof(Text),
    .tp_dealloc = (destructor)text_dealloc,
    .tp_str = (reprfunc)text_str,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = text_new,
};

/* --- module functions --------------------------------------------------------- */

/* estimate_savings(baseline_vram_gb, tarnwick_vram_gb, training_hours, gpu_type,
 * num_gpus): five checked arguments, five new floats, the record. */
static PyObject *estimate_savings(PyObject *Py_UNUSED(module), PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 5 || !PyFloat_CheckExact(args[0]) || !PyFloat_CheckExact(args[1]) || !PyFloat_CheckExact(args[2])
        || !PyUnicode_CheckExact(args[3]) || !PyLong_CheckExact(args[4])) {
        PyErr_SetString(PyExc_TypeError, "estimate_savings(float, float, float, str, int)");
        return NULL;
    }
    double baseline_gb = PyFloat_AS_DOUBLE(args[0]), tarnwick_gb = PyFloat_AS_DOUBLE(args[1]);
    double hours = PyFloat_AS_DOUBLE(args[2]);
    double derived[5] = {hours * 2.0, hours * 1.02, hours * 0.98, 49.0, baseline_gb - tarnwick_gb};
    PyObject *made[5] = {NULL};
    PyObject *call[1 + RECORD_FIELDS];
    PyObject *result = NULL;
    for (int i = 0; i < 5; i++) {
        made[i] = PyFloat_FromDouble(derived[i]);
        if (made[i] == NULL) {
            goto done;
        }
    }
    for (int i = 0; i < RECORD_FIELDS; i++) {
        call[1 + i] = PyTuple_GET_ITEM(record_values, i);
    }
    call[1 + 0] = args[2];
    call[1 + 1] = args[4];
    call[1 + 2] = args[3];
    call[1 + 4] = made[0];
    call[1 + 5] = args[0];
    call[1 + 7] = made[1];
    call[1 + 8] = args[1];
    call[1 + 10] = made[2];
    call[1 + 11] = made[3];
    call[1 + 12] = made[4];
    result = make_record(call + 1);
done:
    for (int i = 0; i < 5; i++) {
        Py_XDECREF(made[i]);
    }
    return result;
}

/* _min_sufficient_gpu(required_vram_gb): one pass over the capacity table and
 * one price lookup per row that fits; the cheapest fitting name. */
static PyObject *min_sufficient_gpu(PyObject *Py_UNUSED(module), PyObject *required)
{
    double required_gb = PyFloat_AsDouble(required);
    if (required_gb == -1.0 && PyErr_Occurred()) {
        return NULL;
    }
    Py_ssize_t position = 0;
    PyObject *name, *capacity, *best = NULL;
    double best_rate = 0.0;
    while (PyDict_Next(capacities, &position, &name, &capacity)) {
        double capacity_gb = PyLong_AsDouble(capacity);
        if (capacity_gb == -1.0 && PyErr_Occurred()) {
            return NULL;
        }
        if (capacity_gb < required_gb) {
            continue;
        }
        PyObject *rate = PyDict_GetItemWithError(prices, name);
        if (rate == NULL) {
            if (PyErr_Occurred()) {
                return NULL;
            }
            continue;
        }
        double rate_usd = PyFloat_AsDouble(rate);
        if (best == NULL || rate_usd < best_rate) {
            best = name;
            best_rate = rate_usd;
        }
    }
    return Py_NewRef(best != NULL ? best : Py_None);
}

static PyObject *bind(PyObject *Py_UNUSED(module), PyObject *args)
{
    PyObject *cls, *capacity_table, *price_table, *values;
    if (!PyArg_ParseTuple(args, "O!O!O!O!", &PyType_Type, &cls, &PyDict_Type, &capacity_table, &PyDict_Type,
                          &price_table, &PyTuple_Type, &values)) {
        return NULL;
    }
    if (PyTuple_GET_SIZE(values) != RECORD_FIELDS) {
        PyErr_SetString(PyExc_ValueError, "bind() needs the sixteen field values of a record");
        return NULL;
    }
    PyObject *init = PyObject_GetAttrString(cls, "__init__");
    if (init == NULL) {
        return NULL;
    }
    Py_XSETREF(record_init, init);
    Py_XSETREF(record_class, Py_NewRef(cls));
    Py_XSETREF(capacities, Py_NewRef(capacity_table));
    Py_XSETREF(prices, Py_NewRef(price_table));
    Py_XSETREF(record_values, Py_NewRef(values));
    Py_RETURN_NONE;
}

static PyMethodDef floor_functions[] = {
    {"bind", bind, METH_VARARGS, NULL},
    {"estimate_savings", (PyCFunction)(void (*)(void))estimate_savings, METH_FASTCALL, NULL},
    {"_min_sufficient_gpu", min_sufficient_gpu, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floors_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "floors",
    .m_size = -1,
    .m_methods = floor_functions,
};

PyMODINIT_FUNC PyInit_floors(void)
{
    zero = PyFloat_FromDouble(0.0);
    default_rate = PyFloat_FromDouble(1.99);
    if (zero == NULL || default_rate == NULL || PyType_Ready(&TrackerType) < 0 || PyType_Ready(&TextType) < 0) {
        return NULL;
    }
    PyObject *module = PyModule_Create(&floors_module);
    if (module == NULL) {
        return NULL;
    }
    if (PyModule_AddObjectRef(module, "CostTracker", (PyObject *)&TrackerType) < 0
        || PyModule_AddObjectRef(module, "Text", (PyObject *)&TextType) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
