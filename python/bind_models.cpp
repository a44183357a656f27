/*
 * Exposes the problem models, the spin configuration and two spin statistics to Python. Input
 * arrives as numpy arrays, sequences, dicts or model-like objects, is copied into C++ vectors and
 * checked for shape here, and then goes to the constructors of the core classes. Ising models
 * derive from Hamiltonian, so that base must be registered before them; a QUBO does not, and
 * reaches an annealer through to_ising. Pickling stores arrays and scalars and rebuilds a model
 * through its constructor, so the order of items in the saved tuple must match between the two
 * halves.
 */
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "pickling.hpp"
#include "dravena/dense_ising.hpp"
#include "dravena/qubo.hpp"
#include "dravena/sparse_ising.hpp"
#include "dravena/state.hpp"
#include "registration.hpp"

namespace dravena::python {

namespace {

// Q of a binary quadratic model read by attribute names only, so that dimod
// objects (and anything shaped like them) work without importing dimod.
QUBO qubo_from_model(py::object model) {
    // Objects that fit no other form of QUBO input also end up here, so this message is what a
    // caller sees for a wholly unsuitable argument.
    if (!py::hasattr(model, "variables") || !py::hasattr(model, "linear") || !py::hasattr(model, "quadratic"))
        throw std::invalid_argument("QUBO expects a dimod BinaryQuadraticModel-like object.");
    // A model without a vartype attribute is taken as binary and read as it stands.
    if (py::hasattr(model, "vartype")) {
        // The text is searched for BINARY instead of compared, so that both a plain string
        // "BINARY" and an enum member printed as "Vartype.BINARY" match.
        const std::string vartype = py::str(model.attr("vartype"));
        if (vartype.find("BINARY") == std::string::npos) {
            if (!py::hasattr(model, "to_binary"))
                throw std::invalid_argument("QUBO expects a BINARY dimod BQM or a BQM with to_binary().");
            py::object binary = model.attr("to_binary")();
            // to_binary() may return the model alone or a tuple that starts with it; further items
            // of the tuple are not used.
            if (py::isinstance<py::tuple>(binary)) binary = binary.cast<py::tuple>()[0];
            model = std::move(binary);
        }
    }

    py::object variables = model.attr("variables");
    // Fixes the order of the variables: the position of a label in this list becomes its row and
    // column in Q. Any iterable is accepted, and one that is not a list is copied into one.
    const py::list labels = py::isinstance<py::list>(variables) ? variables.cast<py::list>() : py::list(variables);
    const std::size_t n = labels.size();
    if (n == 0) throw std::invalid_argument("QUBO BQM must have at least one variable.");

    // Labels may be any hashable objects. Labels a, b, c map to 0, 1, 2, and a bias that names a
    // label outside variables raises KeyError at the lookup.
    py::dict index;
    for (std::size_t k = 0; k < n; ++k) index[labels[k]] = k;
    auto index_of = [&index](py::handle label) { return py::object(index[label]).cast<std::size_t>(); };

    // Row-major and zero-filled, so variable pairs without a bias contribute nothing. With n = 3,
    // cell (1, 2) is at 1 * 3 + 2 = 5.
    std::vector<double> Q(checked_square(n), 0.0);
    for (const py::handle item : model.attr("linear").attr("items")()) {
        const py::tuple entry(py::reinterpret_borrow<py::object>(item));
        const std::size_t v = index_of(entry[0]);
        // A linear bias belongs on the diagonal because x * x = x for x in {0, 1}. py::float_
        // accepts whatever Python's float() does, numpy scalars included.
        Q[v * n + v] += py::float_(entry[1]).cast<double>();
    }
    for (const py::handle item : model.attr("quadratic").attr("items")()) {
        const py::tuple entry(py::reinterpret_borrow<py::object>(item));
        const py::tuple pair(entry[0]);
        const std::size_t u = index_of(pair[0]);
        const std::size_t v = index_of(pair[1]);
        // The energy sums over ordered pairs, so both halves are counted and add back to the bias.
        // With n = 3, a bias of 3 on variables 0 and 1 adds 1.5 to cells 1 and 3, giving 3 x_0
        // x_1. Adding instead of assigning lets a pair listed in both orders accumulate.
        const double bias = py::float_(entry[1]).cast<double>();
        // Split evenly over the two cells; a (u, u) pair lands whole on the diagonal.
        Q[u * n + v] += bias * 0.5;
        Q[v * n + u] += bias * 0.5;
    }
    return QUBO(std::move(Q), n);
}

// One index of a dict key: an int or anything with __index__ (numpy
// integers), not a float or a string; a value beyond every size is left to
// the core's range check.
std::size_t dict_key_index(const py::handle& index, const py::tuple& key) {
    // Returns a new reference, or null with a Python error set. That error must be cleared before
    // the C++ exception is thrown, as the exception carries its own message naming the key.
    PyObject* number = PyNumber_Index(index.ptr());
    if (number == nullptr) {
        PyErr_Clear();
        throw std::invalid_argument("QUBO dict key " + std::string(py::repr(key)) +
                                    " has an index that is not an integer: " + std::string(py::repr(index)) + ".");
    }
    // Takes over the new reference, so it is released on every path out, including the throws
    // below.
    const auto value = py::reinterpret_steal<py::int_>(number);
    // Compared as Python integers, which works at any magnitude. Testing the sign first gives
    // negative indices their own message, since PyLong_AsSize_t would report them as an overflow
    // just like values that are too large.
    if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        throw std::invalid_argument("QUBO dict key " + std::string(py::repr(key)) +
                                    " has a negative index: " + std::string(py::repr(index)) + ".");
    const std::size_t i = PyLong_AsSize_t(value.ptr());
    // The error value equals the largest size_t, which is also a legal result, so only a pending
    // Python error tells them apart. With a 64-bit size_t, 2**64 fails here, while 2**64 - 1 is
    // returned and left to the core.
    if (i == static_cast<std::size_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw std::invalid_argument("QUBO entry index out of range.");
    }
    return i;
}

std::vector<QUBO::Entry> entries_from_dict(const py::dict& entries) {
    std::vector<QUBO::Entry> out;
    out.reserve(entries.size());
    for (const auto& [key, value] : entries) {
        const py::tuple ij(py::reinterpret_borrow<py::object>(key));
        // The key was converted with tuple(), so a two-character string gets past this test as
        // well; dict_key_index then refuses its characters as indices.
        if (ij.size() != 2) throw std::invalid_argument("QUBO dict keys must be (i, j) tuples.");
        const std::size_t i = dict_key_index(ij[0], ij);
        const std::size_t j = dict_key_index(ij[1], ij);
        double v;
        // A failed cast is rethrown so that the message names the key and the value. The cast
        // takes Python ints and floats but not numbers written as strings.
        try {
            v = value.cast<double>();
        } catch (const py::cast_error&) {
            throw std::invalid_argument("QUBO dict value for key " + std::string(py::repr(ij)) +
                                        " is not a number: " + std::string(py::repr(value)) + ".");
        }
        out.push_back({{i, j}, v});
    }
    return out;
}

// QUBO(x) with one argument: a binary quadratic model goes to the model
// reader; an array or a nested sequence of numbers is a matrix, read by numpy
// as DenseIsing reads J (any numeric dtype, any layout); anything else is
// reported by the model reader.
QUBO qubo_from_object(const py::object& object) {
    // Tested before the array forms, so an object that offers both interfaces is read as a model.
    const bool model_like =
        py::hasattr(object, "variables") && py::hasattr(object, "linear") && py::hasattr(object, "quadratic");
    const bool array_like = py::isinstance<py::array>(object) || py::isinstance<py::list>(object) ||
                            py::isinstance<py::tuple>(object) || py::hasattr(object, "__array__") ||
                            py::hasattr(object, "__array_interface__");
    if (!model_like && array_like) {
        // ensure clears numpy's error and returns a null array when the conversion fails. A ragged
        // list such as [[1, 2], [3]] therefore falls through to the model reader and gets its
        // message, while a list that converts but is not square is judged by to_square_matrix.
        if (const FloatArray matrix = FloatArray::ensure(object)) {
            auto [Q, n] = to_square_matrix(matrix);
            return QUBO(std::move(Q), n);
        }
    }
    return qubo_from_model(object);
}

// size, energy and delta_energy, the methods every model class shows Python.
template <class Model>
void add_model_methods(py::classh<Model, Hamiltonian>& cls) {
    // These are bound on the concrete class because Hamiltonian itself is registered without
    // methods, so a new model class needs its own call of add_model_methods. The spins are first
    // copied into a buffer that lives through the call, and its length goes along with the
    // pointer. For E = 0.5 s_0 with s_0 = +1, delta_energy at 0 is -0.5 - 0.5 = -1.
    cls.def("size", &Model::size, "Number of spins n.")
        .def(
            "energy",
            [](const Model& self, const py::sequence& spins) {
                const auto s = to_spins(spins);
                return self.energy(s.data(), s.size());
            },
            "Energy of a configuration (a sequence of n values, each +1 or -1).")
        .def(
            "delta_energy",
            [](const Model& self, const py::sequence& spins, std::size_t i) {
                const auto s = to_spins(spins);
                return self.delta_energy(s.data(), s.size(), i);
            },
            "E(s with spin i negated) - E(s).");
}

}  // namespace

void register_models(py::module_& m) {
    // Because reading spins builds a new list, s.spins[0] = -1 changes only that list; to alter
    // the state, edit the list and assign it back. Assignment replaces the whole vector and does
    // not compare its length with the old one.
    py::classh<State>(m, "State", "A spin configuration: one +1/-1 value per variable.")
        .def(py::init<std::size_t>(), "State(n): n spins, all +1.")
        .def_readwrite("spins", &State::spins,
                       "The spins as a list of int (a copy). Assigning takes any sequence of ints in -128..127; "
                       "values other than +-1 are refused later by the operations that need +-1.")
        .def("size", &State::size, "Number of spins.")
        .def(record_pickle<State>([](auto& s) { return std::tie(s); }), pickled_doc);

    // Has no constructor, so Python cannot create one directly. pybind11 refuses to register a
    // derived class whose base is unknown, hence its place ahead of DenseIsing and SparseIsing.
    py::classh<Hamiltonian>(m, "Hamiltonian",
                            "Common base of the problem models; any annealer accepts any Hamiltonian.");

    auto dense =
        py::classh<DenseIsing, Hamiltonian>(
            m, "DenseIsing",
            "All-to-all Ising model E(s) = c + sum_i h_i s_i + sum_{i<j} J_ij s_i s_j over spins +-1.\n\n"
            "J is a full n x n matrix, symmetric up to rounding (an entry and its mirror may differ by at most 1e-10 "
            "of "
            "the largest off-diagonal |J|, else ValueError): energy reads its strict upper triangle, single-flip "
            "changes read whole rows, and the diagonal is never used.")
            .def(py::init([](const FloatArray& h, const FloatArray& J, double c) {
                     // Both inputs are copied into vectors that the model then owns, so later
                     // changes to the numpy arrays do not reach it.
                     std::vector<double> hv = to_vector_1d(h);
                     auto [Jv, rows] = to_square_matrix(J);
                     // The matrix alone fixes its row count, so a vector of 3 fields with a 4 x 4
                     // matrix is caught here and raises ValueError.
                     if (hv.size() != rows) throw std::invalid_argument("h vector length mismatch.");
                     const std::size_t n = hv.size();
                     return std::make_shared<DenseIsing>(std::move(hv), std::move(Jv), n, c);
                 }),
                 py::arg("h"), py::arg("J"), py::arg("c") = 0.0,
                 "Build from a length-n vector h, an n x n matrix J (any array-like, converted to float64) and an "
                 "offset c.");
    add_model_methods(dense);
    dense.def(py::pickle(
                  [](const DenseIsing& self) {
                      // No base object is passed for the array, so numpy copies the matrix and the
                      // saved state does not depend on the model's lifetime. n is not stored,
                      // since the matrix shape gives it back.
                      return py::make_tuple(pack(self.h), FloatArray({self.n, self.n}, self.J.data()), self.c);
                  },
                  [](const py::tuple& state) {
                      // The item count is checked before the items are read by position.
                      if (state.size() != 3) bad_pickle();
                      std::vector<double> h;
                      unpack(state[0], h);
                      auto [J, rows] = to_square_matrix(state[1].cast<FloatArray>());
                      if (h.size() != rows) throw std::invalid_argument("h vector length mismatch.");
                      return std::make_shared<DenseIsing>(std::move(h), std::move(J), rows, state[2].cast<double>());
                  }),
              pickled_doc);

    // The tie names the fields handed to the pickle support, so a field added to SparseEdge has to
    // be added there too.
    py::classh<SparseEdge>(m, "SparseEdge", "One coupling term value * s_i * s_j of a SparseIsing model.")
        .def(py::init([](std::size_t i, std::size_t j, double value) { return SparseEdge{i, j, value}; }),
             "SparseEdge(i, j, value)")
        .def_readwrite("i", &SparseEdge::i, "First spin index.")
        .def_readwrite("j", &SparseEdge::j, "Second spin index.")
        .def_readwrite("value", &SparseEdge::value, "Coupling strength.")
        .def(record_pickle<SparseEdge>([](auto& e) { return std::tie(e.i, e.j, e.value); }), pickled_doc);

    auto sparse =
        py::classh<SparseIsing, Hamiltonian>(
            m, "SparseIsing",
            "Ising model over an edge list: E(s) = c + sum_i h_i s_i + sum over edges (i, j, v) of v s_i s_j.\n\n"
            "Every listed edge is its own term (duplicates add up). Single-flip energy changes cost O(degree).")
            .def(py::init([](const FloatArray& h, const std::vector<SparseEdge>& edges, std::size_t n, double c) {
                     std::vector<double> hv = to_vector_1d(h);
                     // n is a separate argument although h already determines it; a disagreement
                     // is refused instead of one of them winning.
                     if (hv.size() != n) throw std::invalid_argument("h vector length mismatch.");
                     return std::make_shared<SparseIsing>(std::move(hv), edges, n, c);
                 }),
                 py::arg("h"), py::arg("edges"), py::arg("n"), py::arg("c") = 0.0,
                 "Build from a length-n vector h, a list of SparseEdge objects, the spin count n and an offset c.");
    add_model_methods(sparse);
    sparse.def(py::pickle(
                   [](const SparseIsing& self) {
                       // Edges are saved as three parallel arrays, which avoids pickling a Python
                       // object per edge. The indices are stored as uint64, a width that does not
                       // depend on the platform's size_t. A model without edges gives three empty
                       // arrays.
                       const auto count = static_cast<py::ssize_t>(self.edges.size());
                       py::array_t<std::uint64_t> i(count), j(count);
                       py::array_t<double> values(count);
                       for (py::ssize_t e = 0; e < count; ++e) {
                           i.mutable_at(e) = self.edges[e].i;
                           j.mutable_at(e) = self.edges[e].j;
                           values.mutable_at(e) = self.edges[e].value;
                       }
                       return py::make_tuple(pack(self.h), i, j, values, self.n, self.c);
                   },
                   [](const py::tuple& state) {
                       if (state.size() != 6) bad_pickle();
                       std::vector<double> h, values;
                       unpack(state[0], h);
                       unpack(state[3], values);
                       // Without the forcecast flag numpy converts only where the cast is
                       // lossless, so an array of doubles comes back null and is rejected below
                       // together with arrays of the wrong shape.
                       const auto i = py::array_t<std::uint64_t, py::array::c_style>::ensure(state[1]);
                       const auto j = py::array_t<std::uint64_t, py::array::c_style>::ensure(state[2]);
                       // The null tests come first because the later conditions read the arrays.
                       // The lengths are tied to values, which sets the number of edges in the
                       // loop that follows.
                       if (!i || !j || i.ndim() != 1 || j.ndim() != 1 ||
                           static_cast<std::size_t>(i.size()) != values.size() ||
                           static_cast<std::size_t>(j.size()) != values.size())
                           bad_pickle();
                       std::vector<SparseEdge> edges(values.size());
                       for (std::size_t e = 0; e < edges.size(); ++e) edges[e] = {i.at(e), j.at(e), values[e]};
                       const auto n = state[4].cast<std::size_t>();
                       if (h.size() != n) throw std::invalid_argument("h vector length mismatch.");
                       return std::make_shared<SparseIsing>(std::move(h), std::move(edges), n, state[5].cast<double>());
                   }),
               pickled_doc);

    // The package's own conversion of dimod models: the edges as three arrays,
    // so that tens of thousands of couplings need not each become a SparseEdge
    // object first (about a microsecond apiece, most of the conversion). The
    // model and its checks are those of SparseIsing(h, edges, n, c).
    using IndexArray = py::array_t<std::int64_t, py::array::c_style>;
    // Indices are signed here so that a negative one can be recognised. IndexArray also lacks
    // forcecast, so an array of floating-point indices is refused instead of being truncated.
    sparse.def_static(
        "_from_arrays",
        [](const FloatArray& h, const IndexArray& i, const IndexArray& j, const FloatArray& values, std::size_t n,
           double c) {
            std::vector<double> hv = to_vector_1d(h);
            if (hv.size() != n) throw std::invalid_argument("h vector length mismatch.");
            const std::vector<double> v = to_vector_1d(values);
            // Must precede the loop, which reads through raw pointers without bounds checks for as
            // many elements as values has.
            if (i.ndim() != 1 || j.ndim() != 1 || i.size() != j.size() ||
                static_cast<std::size_t>(i.size()) != v.size())
                throw std::invalid_argument("edge arrays must be one-dimensional and of one length.");
            // Plain pointer steps are valid because c_style guarantees contiguous data; a strided
            // slice such as i[::2] is copied into that layout during argument conversion.
            const std::int64_t* const first = i.data();
            const std::int64_t* const second = j.data();
            std::vector<SparseEdge> edges(v.size());
            for (std::size_t e = 0; e < edges.size(); ++e) {
                // Checked before the cast to size_t, which would turn -1 into the largest index.
                // Only the sign is tested in this loop.
                if (first[e] < 0 || second[e] < 0) throw std::invalid_argument("SparseIsing edge index out of range.");
                edges[e] = {static_cast<std::size_t>(first[e]), static_cast<std::size_t>(second[e]), v[e]};
            }
            return std::make_shared<SparseIsing>(std::move(hv), std::move(edges), n, c);
        },
        py::arg("h"), py::arg("i"), py::arg("j"), py::arg("values"), py::arg("n"), py::arg("c") = 0.0,
        "The model SparseIsing(h, [SparseEdge(i[e], j[e], values[e]) ...], n, c) from arrays (i and j int64), "
        "for the dravena package's conversions.");

    // The order of the one-argument constructors matters. pybind11 first tries the overloads
    // without conversions, so a C-ordered float64 array takes the matrix form directly, while
    // lists, other dtypes and other layouts match the py::object form and go through
    // qubo_from_object. As an example of to_ising, the 1 x 1 matrix [2] has energy 2x = 1 + s,
    // which is 0 at s = -1 and 2 at s = +1.
    py::classh<QUBO>(
        m, "QUBO",
        "Binary problem E(x) = sum_ij Q_ij x_i x_j over x_i in {0, 1}; solve it through to_ising().\n\n"
        "Build it from a square matrix (any array-like that numpy turns into float64, as DenseIsing's J), from a "
        "binary quadratic model (read by its attributes variables, linear, quadratic and vartype; a non-BINARY "
        "model is converted with to_binary(); the model's offset is not carried over), from a list of (i, j, "
        "value) triples with n, or from a dict {(i, j): value} with n. Entries given more than once add up.")
        .def(py::init([](const FloatArray& matrix) {
                 auto [Q, n] = to_square_matrix(matrix);
                 return std::make_shared<QUBO>(std::move(Q), n);
             }),
             "QUBO(matrix): from an n x n float64 array in C order.")
        .def(py::init([](const py::object& model) { return std::make_shared<QUBO>(qubo_from_object(model)); }),
             "QUBO(bqm): from a binary quadratic model such as a dimod BinaryQuadraticModel; also QUBO(matrix) "
             "for a square matrix of any numeric dtype or layout, or a nested list of numbers.")
        .def(py::init([](const std::vector<std::tuple<std::size_t, std::size_t, double>>& entries, std::size_t n) {
                 // A dict is not a sequence, so it does not match this overload and goes on to the
                 // next one. Negative indices fail pybind11's conversion to size_t and raise
                 // TypeError before this body runs.
                 std::vector<QUBO::Entry> records;
                 records.reserve(entries.size());
                 for (const auto& [i, j, value] : entries) records.push_back({{i, j}, value});
                 return std::make_shared<QUBO>(records, n);
             }),
             py::arg("entries"), py::arg("n"), "QUBO(entries, n): from a list of (i, j, value) triples.")
        .def(py::init([](const py::dict& entries, std::size_t n) {
                 // Taking the dict as it is, without a typed conversion, lets entries_from_dict
                 // report the offending key or value in a ValueError.
                 return std::make_shared<QUBO>(entries_from_dict(entries), n);
             }),
             py::arg("entries"), py::arg("n"), "QUBO(entries, n): from a dict {(i, j): value}.")
        .def("size", &QUBO::size, "Number of binary variables n.")
        .def("to_ising", &QUBO::to_ising,
             "The equivalent DenseIsing model: its energy at s equals the QUBO energy at x = (1 + s) / 2.")
        .def(py::pickle(
                 [](const QUBO& self) { return py::make_tuple(FloatArray({self.n, self.n}, self.matrix.data())); },
                 [](const py::tuple& state) {
                     // The state is a one-item tuple holding the full matrix; the number of
                     // variables comes back from its shape.
                     if (state.size() != 1) bad_pickle();
                     auto [Q, n] = to_square_matrix(state[0].cast<FloatArray>());
                     return std::make_shared<QUBO>(std::move(Q), n);
                 }),
             pickled_doc);
}

void register_spin_functions(py::module_& m) {
    m.def(
        "magnetization",
        [](const py::sequence& spins) {
            // The sequence is copied into a C++ buffer first. For +1, +1, +1, -1 the mean is 2 / 4
            // = 0.5.
            const auto s = to_spins(spins);
            return magnetization(s.data(), s.size());
        },
        "Mean spin of a configuration (0.0 for an empty one).");
    m.def(
        "overlap",
        [](const py::sequence& a, const py::sequence& b) {
            // Both lengths are passed on, so the two configurations can be compared in size by the
            // core function. For (+1, +1, -1) and (+1, -1, -1) the products are 1, -1 and 1, and
            // the overlap is 1/3.
            const auto sa = to_spins(a);
            const auto sb = to_spins(b);
            return overlap(sa.data(), sa.size(), sb.data(), sb.size());
        },
        "Mean of a_i * b_i over two configurations of the same length.");
}

}  // namespace dravena::python
