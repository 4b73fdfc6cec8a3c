// Records described once: each record lists its members — JSON key, field
// and rule — in one table, and both its encoder and its strict decoder are
// derived from that table. The table's order is the order members are
// written in.
//
//   template <> struct RecordTraits<Cluster> {
//     static constexpr std::string_view kName = "Cluster";
//     static constexpr auto kMembers = std::make_tuple(
//         member("id", &Cluster::ID),
//         member("parent_id", &Cluster::ParentID, kOmitEmpty), ...);
//   };
//
// Field types and their JSON forms: text (or, with kRaw, an embedded JSON
// value kept byte for byte), signed and unsigned integers, floats, bools,
// times (RFC 3339 text), optionals of these (absent when empty), lists and
// maps of text, header sets, and lists or optionals of other described
// records. Decoding follows JsonObjectReader: wrong types and out-of-range
// numbers fail the record, unknown members are ignored, null is the zero
// value.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/times.h"

namespace korvo {

// Rules of a member, combined with |.
inline constexpr unsigned kOmitEmpty = 1;    // not written when "", 0, false or empty
inline constexpr unsigned kRaw = 2;          // text holding JSON (or a list of such), kept as it is
inline constexpr unsigned kNullIsEmpty = 4;  // with kRaw: a JSON null reads as absent

// A JSON value held as its encoded text, made from it and written back as
// it is (with kRaw lists such as a relay's queues, whose entries also carry
// what was read from them once).
template <typename T>
concept RawJsonValue = requires(const T& v, std::string text) {
  { v.text() } -> std::convertible_to<std::string_view>;
  { T::fromText(std::move(text)) } -> std::same_as<T>;
};

template <typename R, typename F>
struct RecordMember {
  std::string_view key;
  F R::*field;
  unsigned rules;
  // For a nested record: what reads it instead of its own whole table.
  Result<F> (*decode)(const JsonNode&) = nullptr;
};

template <typename R, typename F>
constexpr RecordMember<R, F> member(std::string_view key, F R::*field, unsigned rules = 0) {
  return {key, field, rules};
}

// `m`, its nested record read by `decode` (one that takes only some of
// that record's members).
template <typename R, typename F>
constexpr RecordMember<R, F> readWith(RecordMember<R, F> m, Result<F> (*decode)(const JsonNode&)) {
  m.decode = decode;
  return m;
}

// Specialised for every described record: kName (its name in decoding
// errors) and kMembers (a tuple of member()).
template <typename R>
struct RecordTraits;

template <typename R>
concept DescribedRecord = requires {
  RecordTraits<R>::kName;
  RecordTraits<R>::kMembers;
};

template <DescribedRecord R>
void encodeMembers(JsonWriter& w, const R& v);
template <DescribedRecord R>
void encodeRecord(JsonWriter& w, const R& v);
template <DescribedRecord R>
Result<R> decodeRecord(const JsonNode& node);
// Some of a record's members, taken from its table: for a reader that
// needs only those and must not refuse a document over the others, whose
// fields keep their zero values.
template <DescribedRecord R, typename Members>
Result<R> decodeRecordMembers(const JsonNode& node, const Members& members);

namespace json_record_detail {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
// Maps of described records, keyed by text (maps of text are not).
template <typename T>
struct IsRecordMap : std::false_type {};
template <DescribedRecord T>
struct IsRecordMap<std::map<std::string, T>> : std::true_type {};

// Lists of RawJsonValue entries.
template <typename T>
struct IsRawJsonList : std::false_type {};
template <RawJsonValue T>
struct IsRawJsonList<std::vector<T>> : std::true_type {};

template <typename F>
bool isEmpty(const F& v) {
  if constexpr (std::is_same_v<F, std::string> || IsVector<F>::value || IsRecordMap<F>::value ||
                std::is_same_v<F, std::map<std::string, std::string>> ||
                std::is_same_v<F, std::map<std::string, std::vector<std::string>>>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<F>) {
    return v == F{};
  } else {
    return false;
  }
}

template <typename F>
void writeValue(JsonWriter& w, const F& v, unsigned rules) {
  if constexpr (std::is_same_v<F, std::string>) {
    if (rules & kRaw) {
      w.raw(v);
    } else {
      w.string(v);
    }
  } else if constexpr (std::is_same_v<F, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_floating_point_v<F>) {
    w.number(v);
  } else if constexpr (std::is_integral_v<F> && std::is_signed_v<F>) {
    w.int64(v);
  } else if constexpr (std::is_integral_v<F>) {
    w.uint64(v);
  } else if constexpr (std::is_same_v<F, Time>) {
    w.string(formatRFC3339(v));
  } else if constexpr (IsOptional<F>::value) {
    writeValue(w, *v, rules);
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    if (rules & kRaw) {
      w.beginArray();
      for (const auto& item : v) w.raw(item);
      w.endArray();
    } else {
      w.stringList(v);
    }
  } else if constexpr (std::is_same_v<F, std::map<std::string, std::string>>) {
    w.stringMap(v);
  } else if constexpr (std::is_same_v<F, std::map<std::string, std::vector<std::string>>>) {
    w.beginObject();
    for (const auto& [name, values] : v) w.key(name).stringList(values);
    w.endObject();
  } else if constexpr (IsRawJsonList<F>::value) {
    w.beginArray();
    for (const auto& item : v) w.rawShared(item.text());
    w.endArray();
  } else if constexpr (IsRecordMap<F>::value) {
    w.beginObject();
    for (const auto& [key, record] : v) {
      w.key(key);
      encodeRecord(w, record);
    }
    w.endObject();
  } else if constexpr (IsVector<F>::value) {
    w.beginArray();
    for (const auto& item : v) encodeRecord(w, item);
    w.endArray();
  } else {
    encodeRecord(w, v);
  }
}

template <typename R, typename F>
void writeMember(JsonWriter& w, const R& record, const RecordMember<R, F>& m) {
  const F& v = record.*m.field;
  if constexpr (IsOptional<F>::value) {
    if (!v) return;
  }
  if ((m.rules & kOmitEmpty) && isEmpty(v)) return;
  w.key(m.key);
  writeValue(w, v, m.rules);
}

template <DescribedRecord R>
constexpr bool keepsText();

// Whether reading the member needs the exact text it was parsed from: a
// raw member does, and so does a record that holds one, however deep.
template <typename R, typename F>
constexpr bool keepsText(const RecordMember<R, F>& m) {
  if (m.decode != nullptr) return true;  // a reader of its own may want it
  if constexpr (std::is_same_v<F, std::string> || std::is_same_v<F, std::vector<std::string>>) {
    return (m.rules & kRaw) != 0;
  } else if constexpr (IsRawJsonList<F>::value) {
    return true;
  } else if constexpr (IsRecordMap<F>::value) {
    return false;  // their records are read without their text
  } else if constexpr (IsVector<F>::value || IsOptional<F>::value) {
    if constexpr (DescribedRecord<typename F::value_type>) {
      return keepsText<typename F::value_type>();
    } else {
      return false;
    }
  } else if constexpr (DescribedRecord<F>) {
    return keepsText<F>();
  } else {
    return false;
  }
}

template <DescribedRecord R>
constexpr bool keepsText() {
  return std::apply([](const auto&... m) { return (keepsText(m) || ...); },
                    RecordTraits<R>::kMembers);
}

// A nested record's node carries its own text only for a record that
// keeps some: finding it scans the whole parent's text again.
template <typename T>
inline constexpr bool kKeepsText = [] {
  if constexpr (DescribedRecord<T>) {
    return keepsText<T>();
  } else {
    return true;
  }
}();

template <typename R, typename F>
void readMember(JsonObjectReader& r, R& record, const RecordMember<R, F>& m) {
  F& v = record.*m.field;
  if constexpr (std::is_same_v<F, std::string>) {
    if (m.rules & kRaw) {
      r.raw(m.key, v, (m.rules & kNullIsEmpty) != 0);
    } else {
      r.text(m.key, v);
    }
  } else if constexpr (std::is_same_v<F, bool>) {
    r.boolean(m.key, v);
  } else if constexpr (std::is_same_v<F, double>) {
    r.float64(m.key, v);
  } else if constexpr (std::is_same_v<F, std::int64_t>) {
    r.int64(m.key, v);
  } else if constexpr (std::is_same_v<F, std::uint64_t>) {
    r.uint64(m.key, v);
  } else if constexpr (std::is_same_v<F, std::uint16_t>) {
    r.uint16(m.key, v);
  } else if constexpr (std::is_same_v<F, Time>) {
    r.time(m.key, v);
  } else if constexpr (std::is_same_v<F, std::optional<double>>) {
    r.optionalFloat64(m.key, v);
  } else if constexpr (std::is_same_v<F, std::optional<std::int64_t>>) {
    r.optionalInt64(m.key, v);
  } else if constexpr (std::is_same_v<F, std::optional<Time>>) {
    r.optionalTime(m.key, v);
  } else if constexpr (std::is_same_v<F, std::vector<std::string>>) {
    if (m.rules & kRaw) {
      r.rawList(m.key, v);
    } else {
      r.textList(m.key, v);
    }
  } else if constexpr (std::is_same_v<F, std::map<std::string, std::string>>) {
    r.textMap(m.key, v);
  } else if constexpr (std::is_same_v<F, std::map<std::string, std::vector<std::string>>>) {
    r.headers(m.key, v);
  } else if constexpr (IsRawJsonList<F>::value) {
    std::vector<std::string> texts;
    r.rawList(m.key, texts);
    v.reserve(texts.size());
    for (std::string& t : texts) v.push_back(F::value_type::fromText(std::move(t)));
  } else if constexpr (IsRecordMap<F>::value) {
    r.recordMap(m.key, v, &decodeRecord<typename F::mapped_type>);
  } else if constexpr (IsVector<F>::value) {
    r.list(m.key, v, &decodeRecord<typename F::value_type>, kKeepsText<typename F::value_type>);
  } else if constexpr (IsOptional<F>::value) {
    r.record(m.key, v, &decodeRecord<typename F::value_type>, kKeepsText<typename F::value_type>);
  } else if (m.decode != nullptr) {
    r.record(m.key, v, m.decode);
  } else {
    r.record(m.key, v, &decodeRecord<F>, kKeepsText<F>);
  }
}

}  // namespace json_record_detail

template <DescribedRecord R>
void encodeMembers(JsonWriter& w, const R& v) {
  std::apply([&](const auto&... m) { (json_record_detail::writeMember(w, v, m), ...); },
             RecordTraits<R>::kMembers);
}

template <DescribedRecord R>
void encodeRecord(JsonWriter& w, const R& v) {
  w.beginObject();
  encodeMembers(w, v);
  w.endObject();
}

template <DescribedRecord R, typename Members>
Result<R> decodeRecordMembers(const JsonNode& node, const Members& members) {
  R v;
  JsonObjectReader r(node, RecordTraits<R>::kName);
  std::apply([&](const auto&... m) { (json_record_detail::readMember(r, v, m), ...); }, members);
  if (auto ok = r.finish(); !ok) return fail(ok.error());
  return v;
}

template <DescribedRecord R>
Result<R> decodeRecord(const JsonNode& node) {
  return decodeRecordMembers<R>(node, RecordTraits<R>::kMembers);
}

}  // namespace korvo
