#pragma once
// `Set`: distinct values of one kind (error codes, filter words, contact levels) whose JSON
// form is an array of its members. Members are kept in ascending order, so the text and JSON
// forms are stable; readers must not rely on any order.

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "core/failure.h"

namespace orvo::status {

template <class T>
class Set : public std::set<T> {
 public:
  using std::set<T>::set;
  Set() = default;
  explicit Set(std::set<T> members) : std::set<T>(std::move(members)) {}

  void Add(T v) { this->insert(std::move(v)); }
  bool Has(const T& v) const { return this->contains(v); }
  size_t Len() const { return this->size(); }

  // The members as text, joined with ",".
  std::string String() const {
    std::ostringstream out;
    const char* sep = "";
    for (const T& v : *this) {
      out << sep << v;
      sep = ",";
    }
    return out.str();
  }
};

// An array of the members; `[]` when empty.
template <class BasicJson, class T>
void to_json(BasicJson& j, const Set<T>& s) {
  j = BasicJson::array();
  for (const T& v : s) j.push_back(v);
}

// Replaces the set by the members of a JSON array; null gives an empty set, anything else
// raises.
template <class BasicJson, class T>
void from_json(const BasicJson& j, Set<T>& s) {
  s.clear();
  if (j.is_null()) return;
  Assert(j.is_array(), "Set: cannot read a JSON %s as a set", std::string(j.type_name()));
  for (const auto& v : j) s.Add(v.template get<T>());
}

}  // namespace orvo::status
