#pragma once
// The record codec: records and tagged unions read from the kept JSON tree
// and written as compact JSON, with the fixed texts of the reading errors.
//
// A record is a struct with a name (its expectation text) and a field table:
//
//   struct Toy {
//     std::string name;
//     std::uint64_t count = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//     bool loud = true;
//
//     static constexpr std::string_view json_name = "struct Toy";
//     static constexpr auto json_fields() {
//       using json::field;
//       return json::Fields{
//           field("name", &Toy::name),                     // required
//           field("count", &Toy::count).as_usize(),        // required, named "usize" in errors
//           field("note", &Toy::note).optional(),          // none when the key is absent
//           field("tags", &Toy::tags).defaulted().omit_empty(),
//           field("loud", &Toy::loud).defaulted(true),
//       };
//     }
//   };
//
// (A std::tuple of fields is read as well; json::Fields is a lighter tuple
// that costs much less to compile.)
//
// The table may also be only declared in the struct
// (`static constexpr auto json_fields();`) and defined in a header of its
// own that just the files reading or writing the record include: a file that
// merely holds such records then does not compile the tables.
//
// Presence of a field when it is not given:
//   required   object: "missing field `x`"; array: "invalid length i, expected ..."
//   optional   object: none;                array: must be given (null for none)
//   defaulted  object: the default;         array: may be left off, takes the default
// So the defaulted class is the one whose element may be left off at the end
// of the array form; an optional field that may be left off there is declared
// defaulted (its default is none).
//
// Reading from an object: keys are matched byte for byte, unknown keys are
// skipped (or kept in order in `json_extra` when the record declares one), a
// known key given twice fails before its second value is read, then missing
// fields are settled in declaration order. Reading from an array: positional,
// with "invalid length" texts, unless the record declares
//   static constexpr bool json_object_only = true;
// and then takes an object alone. Anything else: "invalid type: ..., expected
// {json_name}". A failed read leaves nothing behind: the record is built in a
// fresh value and handed out only when whole.
//
// A tagged union is a struct holding a std::variant of records (a variant
// without members is a record with no fields) and its tag table:
//
//   struct Shape {
//     std::variant<Circle, Square, Dot> value;
//     static constexpr std::array<std::string_view, 3> json_tag_names{"circle", "square", "dot"};
//     static constexpr json::TagSpec json_tags{"t", json_tag_names, "internally tagged enum Shape",
//                                              true};
//   };
//
// It is written as one object with the tag first and the variant's fields
// after it, and read from an object with the tag anywhere or from an array
// with the tag first. read_tagged<Shape>(text, depth) reads it from text with
// positions on the errors of the scan; Codec<Shape> reads it from the tree.
//
// A union that keeps its variants some other way names them in a list type
// `Kinds` (`Kinds::size`, `Kinds::At<I>`) and offers index(), get_if<K>()
// and a constructor from each variant in place of the member `value`.
//
// An enum written as a bare string names its texts through an ADL function:
//   constexpr json::EnumNames<3> json_enum(IndexLocation) {
//     return {"enum IndexLocation", {"beside", "central", "folder"}};
//   }
// (EnumNames is in json.h, so that a header declaring a record needs only
// that one.)

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/secret.h"

namespace kestrin::json {

// ---- Field tables ------------------------------------------------------------------

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

struct NoDefault {};

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class C, class M, class D = NoDefault>
struct Field {
  std::string_view key;
  M C::*member;
  Presence presence = Presence::Required;
  bool usize = false;       // unsigned 64-bit values are named "usize" in errors
  bool omit_empty = false;  // the writer leaves the key out when none, empty, false or 0
  D fallback{};

  constexpr Field optional() const requires is_optional_v<M> {
    Field f = *this;
    f.presence = Presence::Optional;
    return f;
  }
  constexpr Field as_usize() const {
    Field f = *this;
    f.usize = true;
    return f;
  }
  constexpr Field omit_if_empty() const {
    Field f = *this;
    f.omit_empty = true;
    return f;
  }
  // The empty value of the type (0, false, "", [], {}, none) when absent.
  constexpr Field<C, M, NoDefault> defaulted() const {
    return {key, member, Presence::Defaulted, usize, omit_empty, {}};
  }
  // A given value, or a function that makes it, when absent.
  template <class V>
  constexpr Field<C, M, V> defaulted(V value) const {
    return {key, member, Presence::Defaulted, usize, omit_empty, value};
  }
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member) {
  return {key, member};
}

// A record's field list: a light tuple of fields, much cheaper to compile
// than std::tuple (which a table may return as well).
template <class... F>
struct Fields {};
template <class F0, class... F>
struct Fields<F0, F...> {
  F0 first;
  Fields<F...> rest;
  constexpr Fields(F0 f, F... r) : first(f), rest(r...) {}
};
template <class... F>
Fields(F...) -> Fields<F...>;

// Calls `fn` with each field of a list in order.
template <class Fn, class... F>
constexpr void for_each_field(const Fields<F...>& list, Fn&& fn) {
  if constexpr (sizeof...(F) > 0) {
    fn(list.first);
    for_each_field(list.rest, fn);
  }
}
template <class Fn, class... F>
constexpr void for_each_field(const std::tuple<F...>& list, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, list);
}

template <class T>
concept Record = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// The variants of a tagged union: a std::variant member `value`, or a list
// `Kinds` reached through the union's own accessors.
template <class T>
concept VariantMember = requires(T t) {
  t.value;
};
template <class T>
concept KindListed = requires {
  typename T::Kinds;
};

template <class T>
concept HasTags = requires {
  { T::json_tags } -> std::convertible_to<TagSpec>;
};
template <class T>
concept HoldsVariants = VariantMember<T> || KindListed<T>;
template <class T>
concept TaggedUnion = HasTags<T> && HoldsVariants<T>;

// A record that is read from an object only, never from the array form.
template <class T>
concept ObjectOnly = requires {
  requires T::json_object_only;
};

template <class T>
concept HasExtra = requires(T t) {
  { t.*T::json_extra } -> std::same_as<Object&>;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  json_enum(e);
};

// Per-field settings that reach the leaf readers.
struct FieldOptions {
  bool usize = false;
};

// Codec<T>::read(const Value&, T&, const FieldOptions&) -> Result<void>
// Codec<T>::write(Buf&, const T&)
template <class T>
struct Codec;

template <class T>
Result<void> read_value(const Value& v, T& out, const FieldOptions& o = {}) {
  return Codec<T>::read(v, out, o);
}

template <class Buf, class T>
void write_value(Buf& out, const T& v) {
  Codec<T>::write(out, v);
}

namespace detail {

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <class T>
bool is_empty(const T& v) {
  if constexpr (is_optional_v<T>) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class C, class M, class D>
void apply_default(const Field<C, M, D>& f, C& out) {
  if constexpr (std::is_same_v<D, NoDefault>) {
    out.*f.member = M{};
  } else if constexpr (std::is_invocable_v<const D&>) {
    out.*f.member = f.fallback();
  } else {
    out.*f.member = M(f.fallback);
  }
}

// The field tables are walked at run time: each field is described by its
// settings and a few functions compiled once per field type of a record, and
// the walks themselves (json_record.cpp) are compiled once for all records.
// Records and fields are passed to those functions as untyped pointers.
// Any other buffer records are written to (a wiped one, say): anything with
// push_back(char) and append(std::string_view).
class Sink {
 public:
  template <class Buf>
  explicit Sink(Buf& buf)
      : buf_(&buf),
        push_([](void* b, char c) { static_cast<Buf*>(b)->push_back(c); }),
        append_([](void* b, std::string_view s) { static_cast<Buf*>(b)->append(s); }) {}
  void push_back(char c) { push_(buf_, c); }
  void append(std::string_view s) { append_(buf_, s); }

 private:
  void* buf_;
  void (*push_)(void*, char);
  void (*append_)(void*, std::string_view);
};

struct FieldOps {
  Result<void> (*read)(const void* field, const Value& v, void* rec);
  void (*write)(const void* field, const void* rec, std::string& out);
  void (*write_sink)(const void* field, const void* rec, Sink& out);
  bool (*empty)(const void* field, const void* rec);
  // Gives an absent optional or defaulted field its value.
  void (*settle)(const void* field, void* rec);
};

struct ErasedField {
  std::string_view key;
  Presence presence = Presence::Required;
  bool omit_empty = false;
  const void* field = nullptr;  // the Field<C, M, D> of the table
  const FieldOps* ops = nullptr;
};

struct RecordTable {
  std::string_view name;
  std::span<const ErasedField> fields;
  // The members kept beside the fields, for records that declare json_extra.
  Object* (*extra)(void* rec) = nullptr;
  const Object* (*extra_of)(const void* rec) = nullptr;
};

// The functions of field F (a Field<C, M, D>) of record R.
template <class R, class F>
struct OpsOf;
template <class R, class C, class M, class D>
struct OpsOf<R, Field<C, M, D>> {
  using F = Field<C, M, D>;
  static Result<void> read(const void* field, const Value& v, void* rec) {
    const F& f = *static_cast<const F*>(field);
    return Codec<M>::read(v, static_cast<R*>(rec)->*f.member, FieldOptions{f.usize});
  }
  template <class Buf>
  static void write(const void* field, const void* rec, Buf& out) {
    const F& f = *static_cast<const F*>(field);
    Codec<M>::write(out, static_cast<const R*>(rec)->*f.member);
  }
  static bool empty(const void* field, const void* rec) {
    const F& f = *static_cast<const F*>(field);
    return is_empty(static_cast<const R*>(rec)->*f.member);
  }
  static void settle(const void* field, void* rec) {
    const F& f = *static_cast<const F*>(field);
    if (f.presence == Presence::Optional) {
      static_cast<R*>(rec)->*f.member = {};
    } else {
      apply_default<C, M, D>(f, *static_cast<R*>(rec));
    }
  }
  static constexpr FieldOps ops{&read, &write<std::string>, &write<Sink>, &empty, &settle};
};

template <class T>
inline constexpr auto fields_of = T::json_fields();

template <class L>
struct FieldCount;
template <class... F>
struct FieldCount<Fields<F...>> : std::integral_constant<std::size_t, sizeof...(F)> {};
template <class... F>
struct FieldCount<std::tuple<F...>> : std::integral_constant<std::size_t, sizeof...(F)> {};

template <std::size_t I, class F0, class... F>
constexpr const auto& field_at(const Fields<F0, F...>& list) {
  if constexpr (I == 0) {
    return list.first;
  } else {
    return field_at<I - 1>(list.rest);
  }
}
template <std::size_t I, class... F>
constexpr const auto& field_at(const std::tuple<F...>& list) {
  return std::get<I>(list);
}

template <class T, std::size_t... I>
constexpr auto erase_fields(std::index_sequence<I...>) {
  return std::array<ErasedField, sizeof...(I)>{
      ErasedField{field_at<I>(fields_of<T>).key, field_at<I>(fields_of<T>).presence,
                  field_at<I>(fields_of<T>).omit_empty, &field_at<I>(fields_of<T>),
                  &OpsOf<T, std::remove_cvref_t<decltype(field_at<I>(fields_of<T>))>>::ops}...};
}

template <class T>
constexpr std::size_t field_count() {
  return FieldCount<std::remove_cvref_t<decltype(T::json_fields())>>::value;
}

template <class T>
inline constexpr auto erased_fields_of =
    erase_fields<T>(std::make_index_sequence<field_count<T>()>{});

template <class T>
const RecordTable& record_table() {
  static const RecordTable table = [] {
    RecordTable t{T::json_name, erased_fields_of<T>};
    if constexpr (HasExtra<T>) {
      t.extra = [](void* rec) -> Object* { return &(static_cast<T*>(rec)->*T::json_extra); };
      t.extra_of = [](const void* rec) -> const Object* {
        return &(static_cast<const T*>(rec)->*T::json_extra);
      };
    }
    return t;
  }();
  return table;
}

Result<void> read_object(std::span<const Member> members, std::size_t skip, void* rec,
                         const RecordTable& table);
Result<void> read_array(std::span<const Value> elements, void* rec, const RecordTable& table);
void write_fields(std::string& out, const void* rec, bool first, const RecordTable& table);
void write_fields(Sink& out, const void* rec, bool first, const RecordTable& table);

template <class Buf>
void write_record(Buf& out, const void* rec, bool first, const RecordTable& table) {
  if constexpr (std::is_same_v<Buf, std::string>) {
    write_fields(out, rec, first, table);
  } else {
    Sink sink(out);
    write_fields(sink, rec, first, table);
  }
}

}  // namespace detail

// Reads a record's fields from the members of an object, leaving out the
// member at index `skip` (the tag of a tagged union).
template <Record T>
Result<void> read_fields(std::span<const Member> members, T& out,
                         std::size_t skip = static_cast<std::size_t>(-1)) {
  return detail::read_object(members, skip, &out, detail::record_table<T>());
}

// Reads a record's fields from the elements of an array, by position.
template <Record T>
Result<void> read_fields(std::span<const Value> elements, T& out) {
  return detail::read_array(elements, &out, detail::record_table<T>());
}

// Appends the record's members (after a tag, when `first` is false).
template <class Buf, Record T>
void write_fields(Buf& out, const T& rec, bool first = true) {
  detail::write_record(out, &rec, first, detail::record_table<T>());
}

// ---- Codecs of the field types -------------------------------------------------

template <>
struct Codec<bool> {
  static Result<void> read(const Value& v, bool& out, const FieldOptions&) {
    if (const auto* b = v.as_bool()) {
      out = *b;
      return {};
    }
    return detail::fail(invalid_type(v, "a boolean"));
  }
  template <class Buf>
  static void write(Buf& out, bool v) {
    out.append(std::string_view(v ? "true" : "false"));
  }
};

template <class I>
requires(std::integral<I> && !std::same_as<I, bool>) struct Codec<I> {
  static constexpr std::string_view name(const FieldOptions& o) {
    if constexpr (std::is_signed_v<I>) {
      switch (sizeof(I)) {
        case 1:
          return "i8";
        case 2:
          return "i16";
        case 4:
          return "i32";
        default:
          return "i64";
      }
    } else {
      switch (sizeof(I)) {
        case 1:
          return "u8";
        case 2:
          return "u16";
        case 4:
          return "u32";
        default:
          return o.usize ? "usize" : "u64";
      }
    }
  }
  static Result<void> read(const Value& v, I& out, const FieldOptions& o) {
    if (const auto* u = v.as_u64()) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return detail::fail(invalid_value(v, name(o)));
      }
      out = static_cast<I>(*u);
      return {};
    }
    if (const auto* s = v.as_i64()) {
      if constexpr (std::is_signed_v<I>) {
        if (*s >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
          out = static_cast<I>(*s);
          return {};
        }
      }
      return detail::fail(invalid_value(v, name(o)));
    }
    return detail::fail(invalid_type(v, name(o)));
  }
  template <class Buf>
  static void write(Buf& out, I v) {
    if constexpr (std::is_signed_v<I>) {
      write_i64(out, v);
    } else {
      write_u64(out, v);
    }
  }
};

template <>
struct Codec<double> {
  static Result<void> read(const Value& v, double& out, const FieldOptions&) {
    if (const auto* d = v.as_f64()) {
      out = *d;
    } else if (const auto* u = v.as_u64()) {
      out = static_cast<double>(*u);
    } else if (const auto* s = v.as_i64()) {
      out = static_cast<double>(*s);
    } else {
      return detail::fail(invalid_type(v, "f64"));
    }
    return {};
  }
  template <class Buf>
  static void write(Buf& out, double v) {
    write_f64(out, v);
  }
};

template <>
struct Codec<std::string> {
  static Result<void> read(const Value& v, std::string& out, const FieldOptions&) {
    if (const auto* s = v.as_string()) {
      out = *s;
      return {};
    }
    return detail::fail(invalid_type(v, "a string"));
  }
  template <class Buf>
  static void write(Buf& out, const std::string& v) {
    write_string(out, v);
  }
};

// A password or key text: read into a wiped-on-release buffer. Its value is
// never named in an error: a string is always accepted.
template <>
struct Codec<base::SecretString> {
  static Result<void> read(const Value& v, base::SecretString& out, const FieldOptions&) {
    if (const auto* s = v.as_string()) {
      base::SecretString fresh;
      fresh.reserve(s->size());
      fresh.append(*s);
      out = std::move(fresh);
      return {};
    }
    return detail::fail(invalid_type(v, "a string"));
  }
  template <class Buf>
  static void write(Buf& out, const base::SecretString& v) {
    write_string(out, v.view());
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static Result<void> read(const Value& v, std::optional<T>& out, const FieldOptions& o) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Codec<T>::read(v, inner, o); !r) return r;
    out = std::move(inner);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(out, *v);
    } else {
      out.append(std::string_view("null"));
    }
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Result<void> read(const Value& v, std::vector<T>& out, const FieldOptions& o) {
    const auto* a = v.as_array();
    if (a == nullptr) return detail::fail(invalid_type(v, "a sequence"));
    std::vector<T> items;
    items.reserve(a->size());
    for (const auto& e : *a) {
      T item{};
      if (auto r = Codec<T>::read(e, item, o); !r) return r;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      Codec<T>::write(out, e);
    }
    out.push_back(']');
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Result<void> read(const Value& v, std::pair<A, B>& out, const FieldOptions& o) {
    const auto* a = v.as_array();
    if (a == nullptr) return detail::fail(invalid_type(v, "a tuple of size 2"));
    std::pair<A, B> p{};
    if (a->empty()) return detail::fail(invalid_length(0, "a tuple of size 2"));
    if (auto r = Codec<A>::read((*a)[0], p.first, o); !r) return r;
    if (a->size() < 2) return detail::fail(invalid_length(1, "a tuple of size 2"));
    if (auto r = Codec<B>::read((*a)[1], p.second, o); !r) return r;
    if (a->size() > 2) return detail::fail(invalid_length(a->size(), elements_in_sequence(2)));
    out = std::move(p);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const std::pair<A, B>& v) {
    out.push_back('[');
    Codec<A>::write(out, v.first);
    out.push_back(',');
    Codec<B>::write(out, v.second);
    out.push_back(']');
  }
};

// A map from text to values, held and written in ascending byte order of its
// keys; a key given twice keeps its last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Result<void> read(const Value& v, std::map<std::string, T>& out, const FieldOptions& o) {
    const auto* obj = v.as_object();
    if (obj == nullptr) return detail::fail(invalid_type(v, "a map"));
    std::map<std::string, T> items;
    for (const auto& m : *obj) {
      T item{};
      if (auto r = Codec<T>::read(m.value, item, o); !r) return r;
      items.insert_or_assign(m.key, std::move(item));
    }
    out = std::move(items);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const std::map<std::string, T>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      write_string(out, k);
      out.push_back(':');
      Codec<T>::write(out, e);
    }
    out.push_back('}');
  }
};

namespace detail {
template <class Buf>
void write_tree(Buf& out, const Value& v) {
  if constexpr (std::is_same_v<Buf, std::string>) {
    json::write(out, v);
  } else {
    out.append(std::string_view(to_string(v)));
  }
}
}  // namespace detail

// Any JSON value, held whole; a key repeated inside one of its objects keeps
// the place of its first occurrence and the value of its last.
template <>
struct Codec<Value> {
  static Result<void> read(const Value& v, Value& out, const FieldOptions&) {
    out = merge_repeated_keys(v);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const Value& v) {
    detail::write_tree(out, v);
  }
};

// Any JSON object, held whole with its members in order.
template <>
struct Codec<Object> {
  static Result<void> read(const Value& v, Object& out, const FieldOptions&) {
    if (v.as_object() == nullptr) return detail::fail(invalid_type(v, "a map"));
    Value merged = merge_repeated_keys(v);
    out = std::move(*merged.as_object());
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const Object& v) {
    detail::write_tree(out, Value(v));
  }
};

template <Record T>
struct Codec<T> {
  static Result<void> read(const Value& v, T& out, const FieldOptions&) {
    T fresh{};
    if (const auto* o = v.as_object()) {
      if (auto r = read_fields(std::span<const Member>(*o), fresh); !r) return r;
    } else if (const auto* a = v.as_array(); a != nullptr && !ObjectOnly<T>) {
      if (auto r = read_fields(std::span<const Value>(*a), fresh); !r) return r;
    } else {
      return detail::fail(invalid_type(v, T::json_name));
    }
    out = std::move(fresh);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const T& v) {
    out.push_back('{');
    write_fields(out, v);
    out.push_back('}');
  }
};

template <NamedEnum E>
struct Codec<E> {
  static constexpr auto spec = json_enum(E{});
  static Result<void> read(const Value& v, E& out, const FieldOptions&) {
    const std::string* text = v.as_string();
    // A variant without data may also come as an object of one member whose
    // value is null: {"central": null}.
    if (const auto* o = v.as_object(); o != nullptr && o->size() == 1 && (*o)[0].value.is_null()) {
      text = &(*o)[0].key;
    }
    if (text == nullptr) return detail::fail(invalid_type(v, spec.expecting));
    for (std::size_t i = 0; i < spec.names.size(); ++i) {
      if (spec.names[i] == *text) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return detail::fail(unknown_variant(*text, spec.names));
  }
  template <class Buf>
  static void write(Buf& out, E v) {
    write_string(out, spec.names[static_cast<std::size_t>(v)]);
  }
};

// ---- Tagged unions -----------------------------------------------------------------

namespace detail {

// The variants of a tagged union: its std::variant member `value`.
template <class U>
struct Alternatives {
  using Variant = std::remove_cvref_t<decltype(std::declval<U&>().value)>;
  static constexpr std::size_t size = std::variant_size_v<Variant>;
  template <std::size_t K>
  using At = std::variant_alternative_t<K, Variant>;
  static std::size_t index(const U& u) { return u.value.index(); }
  template <std::size_t K>
  static const void* get(const U& u) {
    return std::get_if<K>(&u.value);
  }
  template <std::size_t K>
  static void set(U& u, At<K>&& alt) {
    u.value.template emplace<K>(std::move(alt));
  }
};

// The variants of a union that lists them in `Kinds`.
template <KindListed U>
struct Alternatives<U> {
  static constexpr std::size_t size = U::Kinds::size;
  template <std::size_t K>
  using At = typename U::Kinds::template At<K>;
  static std::size_t index(const U& u) { return u.index(); }
  template <std::size_t K>
  static const void* get(const U& u) {
    return u.template get_if<At<K>>();
  }
  template <std::size_t K>
  static void set(U& u, At<K>&& alt) {
    u = U(std::move(alt));
  }
};

// Reads the variant K from the rest of a tagged value.
template <class U, std::size_t K>
Result<void> read_alternative(const Value& rest, std::size_t skip, U& out) {
  typename Alternatives<U>::template At<K> alt{};
  Result<void> r;
  if (const auto* a = rest.as_array()) {
    const std::size_t from = skip == static_cast<std::size_t>(-1) ? 0 : skip;
    r = read_fields(std::span<const Value>(*a).subspan(from), alt);
  } else {
    r = read_fields(std::span<const Member>(*rest.as_object()), alt, skip);
  }
  if (r) Alternatives<U>::template set<K>(out, std::move(alt));
  return r;
}

template <class U, std::size_t... I>
Result<void> read_variant(std::size_t index, const Value& rest, std::size_t skip, U& out,
                          std::index_sequence<I...>) {
  using Reader = Result<void> (*)(const Value&, std::size_t, U&);
  static constexpr std::array<Reader, sizeof...(I)> readers{&read_alternative<U, I>...};
  return readers[index](rest, skip, out);
}

// Reads the variant `index` from the rest of a tagged value.
template <class U>
Result<void> read_variant(std::size_t index, const Value& rest, std::size_t skip, U& out) {
  return read_variant(index, rest, skip, out, std::make_index_sequence<Alternatives<U>::size>{});
}

// The field table and the address of the variant K of a tagged union.
template <class U, std::size_t K>
const void* alternative_of(const U& u) {
  return Alternatives<U>::template get<K>(u);
}

template <class U, std::size_t K>
const RecordTable& alternative_table() {
  return record_table<typename Alternatives<U>::template At<K>>();
}

template <class U, std::size_t... I>
std::pair<const void*, const RecordTable*> held_alternative(const U& u, std::index_sequence<I...>) {
  using Get = const void* (*)(const U&);
  using Table = const RecordTable& (*)();
  static constexpr std::array<Get, sizeof...(I)> gets{&alternative_of<U, I>...};
  static constexpr std::array<Table, sizeof...(I)> tables{&alternative_table<U, I>...};
  const std::size_t k = Alternatives<U>::index(u);
  return {gets[k](u), &tables[k]()};
}

}  // namespace detail

// Reads a tagged union from the kept tree (no positions on the errors).
// `Codec<U>` is this unless a union declares a `Codec` of its own: one whose
// every kind is costly to compile forwards to a single source file that uses
// `TaggedCodec`, so that records holding it do not compile its kinds again.
template <TaggedUnion U>
struct TaggedCodec {
  static Result<void> read(const Value& v, U& out, const FieldOptions&) {
    constexpr TagSpec spec = U::json_tags;
    U fresh{};
    if (const auto* o = v.as_object()) {
      std::size_t tag_at = o->size();
      std::size_t index = 0;
      for (std::size_t i = 0; i < o->size(); ++i) {
        if ((*o)[i].key != spec.key) continue;
        if (tag_at != o->size()) return detail::fail(duplicate_field(spec.key));
        auto idx = read_tag((*o)[i].value, spec);
        if (!idx) return std::unexpected(std::move(idx.error()));
        tag_at = i;
        index = *idx;
      }
      if (tag_at == o->size()) return detail::fail(missing_field(spec.key));
      if (auto r = detail::read_variant(index, v, tag_at, fresh); !r) return r;
    } else if (const auto* a = v.as_array()) {
      if (a->empty()) return detail::fail(missing_field(spec.key));
      auto idx = read_tag((*a)[0], spec);
      if (!idx) return std::unexpected(std::move(idx.error()));
      if (auto r = detail::read_variant(*idx, v, 1, fresh); !r) return r;
    } else {
      return detail::fail(invalid_type(v, spec.expecting));
    }
    out = std::move(fresh);
    return {};
  }
  template <class Buf>
  static void write(Buf& out, const U& u) {
    constexpr TagSpec spec = U::json_tags;
    out.push_back('{');
    write_string(out, spec.key);
    out.push_back(':');
    write_string(out, spec.names[detail::Alternatives<U>::index(u)]);
    const auto [alt, table] =
        detail::held_alternative(u, std::make_index_sequence<detail::Alternatives<U>::size>{});
    detail::write_record(out, alt, false, *table);
    out.push_back('}');
  }
};

template <TaggedUnion U>
struct Codec<U> : TaggedCodec<U> {};

// ---- Whole texts -------------------------------------------------------------------

// Reads one value of type T from a whole text: errors of the text carry
// their position, errors of the record none; only blanks may follow.
template <class T>
Result<T> read(std::string_view text, std::size_t max_depth) {
  ParseOptions options;
  options.max_depth = max_depth;
  std::size_t end = 0;
  auto tree = parse_prefix(text, options, end);
  if (!tree) return std::unexpected(std::move(tree.error()));
  T out{};
  if (auto r = Codec<T>::read(*tree, out, {}); !r) return std::unexpected(std::move(r.error()));
  if (auto r = check_end(text, end); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// Reads a tagged union from a whole text: the tag scan's errors (syntax, the
// nesting limit, a missing, repeated or unknown tag, a value that is neither
// object nor array) carry their position; the variant's own errors none;
// then only blanks may follow.
template <TaggedUnion U>
Result<U> read_tagged(std::string_view text, std::size_t max_depth) {
  auto scan = scan_tagged(text, U::json_tags, max_depth);
  if (!scan) return std::unexpected(std::move(scan.error()));
  U out{};
  if (auto r = detail::read_variant(scan->index, scan->rest, static_cast<std::size_t>(-1), out);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = check_end(text, scan->end); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// The compact text of a value of any codec type.
template <class T>
std::string to_json(const T& v) {
  std::string out;
  Codec<T>::write(out, v);
  return out;
}

}  // namespace kestrin::json
