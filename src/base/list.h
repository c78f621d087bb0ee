// List and Map: a vector and a map that remember whether they were ever made.
//
// JSON tells a list that was never made (null) from one that holds nothing
// ([]), and records passed through this program must keep that difference. A
// default-constructed List or Map is "nil"; one built from elements, decoded
// from [] / {}, or marked with MarkMade() is made, even when empty. Everything
// else is plain std::vector / std::map behaviour; equality compares elements
// only.
#pragma once

#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "base/fmt.h"

namespace lm::base {

template <class T>
class List : public std::vector<T> {
 public:
  using Base = std::vector<T>;

  List() = default;
  List(std::initializer_list<T> init) : Base(init), made_(true) {}
  explicit List(Base v) : Base(std::move(v)), made_(true) {}
  template <class It>
  List(It first, It last) : Base(first, last), made_(true) {}

  // An empty list that is not nil (JSON []).
  static List Empty() {
    List l;
    l.made_ = true;
    return l;
  }

  // True when the list holds nothing and was never made (JSON null).
  bool IsNil() const { return !made_ && this->empty(); }
  void MarkMade() { made_ = true; }
  // Back to nil: no elements, never made.
  void SetNil() {
    this->clear();
    made_ = false;
  }

  const Base& vec() const { return *this; }

  void Format(FmtState& s, char verb) const {
    if (!fmt_detail::FormatCustom(s, verb, vec())) fmt_detail::BadVerb(s, verb, Arg(vec()));
  }

 private:
  bool made_ = false;
};

template <class K, class V>
class Map : public std::map<K, V> {
 public:
  using Base = std::map<K, V>;

  Map() = default;
  Map(std::initializer_list<typename Base::value_type> init) : Base(init), made_(true) {}
  explicit Map(Base m) : Base(std::move(m)), made_(true) {}

  static Map Empty() {
    Map m;
    m.made_ = true;
    return m;
  }

  bool IsNil() const { return !made_ && this->empty(); }
  void MarkMade() { made_ = true; }
  void SetNil() {
    this->clear();
    made_ = false;
  }

  const Base& map() const { return *this; }

  void Format(FmtState& s, char verb) const {
    if (!fmt_detail::FormatCustom(s, verb, map())) fmt_detail::BadVerb(s, verb, Arg(map()));
  }

 private:
  bool made_ = false;
};

}  // namespace lm::base
