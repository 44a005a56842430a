#include "classes_history.hpp"

#include "capi/guard.hpp"
#include "capi/native_class.hpp"
#include "docstrings.hpp"
#include "results.hpp"
#include "validate.hpp"

namespace tamsel::python {
namespace {

template <auto Member>
PyObject* get_line_field(PyObject* self, void*) {
  return read_instance<PyEpochLine>(self, [](const PyEpochLine& line) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(line.*Member)>, double>)
      return py_float(line.*Member);
    else
      return py_int(line.*Member);
  });
}

PyObject* get_epochs(PyObject* self, void*) {
  return read_instance<PyHistory>(self, [](const PyHistory& h) {
    // A list that cannot be built names the run's n_epochs: a slot and an instance per line.
    orvek::note_memory("n_epochs", h.epochs.size(), orvek::bytes_for(h.epochs.size(), 8 + 80));
    Ref list = checked_ref(PyList_New(static_cast<Py_ssize_t>(h.epochs.size())));
    for (std::size_t i = 0; i < h.epochs.size(); ++i)
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      new_instance(epoch_line_type(), h.epochs[i]).release());
    return list;
  });
}

PyObject* get_best_pos(PyObject* self, void*) {
  return read_instance<PyHistory>(self, [](const PyHistory& h) {
    orvek::note_memory("len(low)", h.best_pos.size(), float_list_bytes(h.best_pos.size()));
    return py_float_list(h.best_pos);
  });
}

PyObject* get_best_val(PyObject* self, void*) {
  return read_instance<PyHistory>(self, [](const PyHistory& h) { return py_float(h.best_val); });
}

// Sums wrap in unsigned 64-bit arithmetic, as the engine's counters do.
template <std::uint64_t PyEpochLine::*Count>
PyObject* get_total(PyObject* self, void*) {
  return read_instance<PyHistory>(self, [](const PyHistory& h) {
    std::uint64_t total = 0;
    for (const PyEpochLine& line : h.epochs) total += line.*Count;
    return py_int(total);
  });
}

PyGetSetDef kEpochLineGetSet[] = {
    {"epoch", &get_line_field<&PyEpochLine::epoch>, nullptr, doc::kEpochLineEpoch, nullptr},
    {"temp", &get_line_field<&PyEpochLine::temp>, nullptr, doc::kEpochLineTemp, nullptr},
    {"accepted", &get_line_field<&PyEpochLine::accepted>, nullptr, doc::kEpochLineAccepted, nullptr},
    {"rejected", &get_line_field<&PyEpochLine::rejected>, nullptr, doc::kEpochLineRejected, nullptr},
    {"best_val", &get_line_field<&PyEpochLine::best_val>, nullptr, doc::kEpochLineBestVal, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kHistoryGetSet[] = {
    {"epochs", &get_epochs, nullptr, doc::kHistoryEpochs, nullptr},
    {"best_pos", &get_best_pos, nullptr, doc::kHistoryBestPos, nullptr},
    {"best_val", &get_best_val, nullptr, doc::kHistoryBestVal, nullptr},
    {"total_accepted", &get_total<&PyEpochLine::accepted>, nullptr, doc::kHistoryTotalAccepted, nullptr},
    {"total_rejected", &get_total<&PyEpochLine::rejected>, nullptr, doc::kHistoryTotalRejected, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kEpochLineSlots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kEpochLine)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<PyEpochLine>)},
    {Py_tp_getset, kEpochLineGetSet},
    {0, nullptr},
};

PyType_Slot kHistorySlots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kHistory)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<PyHistory>)},
    {Py_tp_getset, kHistoryGetSet},
    {0, nullptr},
};

constexpr unsigned int kNoConstructor =
    static_cast<unsigned int>(kClassFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION);

PyType_Spec kEpochLineSpec = {"builtins.EpochLine", static_cast<int>(sizeof(Instance<PyEpochLine>)), 0,
                              kNoConstructor, kEpochLineSlots};
PyType_Spec kHistorySpec = {"builtins.History", static_cast<int>(sizeof(Instance<PyHistory>)), 0,
                            kNoConstructor, kHistorySlots};

PyTypeObject* g_epoch_line_type = nullptr;
PyTypeObject* g_history_type = nullptr;

}  // namespace

PyHistory PyHistory::from(history::History record) {
  PyHistory h;
  h.epochs.reserve(record.epochs.size());
  for (const history::EpochLine& line : record.epochs)
    h.epochs.push_back({line.epoch, line.temp, line.accepted, line.rejected, line.best_val});
  h.best_pos = std::move(record.best_pos);
  h.best_val = record.best_val;
  return h;
}

PyTypeObject* epoch_line_type() { return build_type_once(g_epoch_line_type, kEpochLineSpec); }
PyTypeObject* history_type() { return build_type_once(g_history_type, kHistorySpec); }

}  // namespace tamsel::python
