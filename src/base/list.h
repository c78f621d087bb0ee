// List and Map: a vector and a map that remember whether they were ever made.
//
// JSON tells a list that was never made (null) from one that holds nothing
// ([]), and records passed through this program must keep that difference. A
// default-constructed List or Map is "nil"; one built from elements, decoded
// from [] / {}, or marked with MarkMade() is made, even when empty. Everything
// else is plain std::vector / std::map behaviour; equality compares elements
// only.
//
// FlatMap is a Map kept as one sorted vector of (key, value) pairs: a single
// allocation however many entries it holds, for the small maps that every
// node carries (a handful of entries, read far more often than changed).
// Insertion moves the entries after the new one, so it is not for large maps
// filled in random order.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <tuple>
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

template <class K, class V>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using Entries = std::vector<value_type>;
  using iterator = typename Entries::iterator;
  using const_iterator = typename Entries::const_iterator;
  using size_type = size_t;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> init) : made_(true) {
    e_.reserve(init.size());
    for (const auto& [k, v] : init) try_emplace(k, v);  // as std::map: the first of a key stays
  }

  static FlatMap Empty() {
    FlatMap m;
    m.made_ = true;
    return m;
  }

  bool IsNil() const { return !made_ && e_.empty(); }
  void MarkMade() { made_ = true; }
  void SetNil() {
    e_.clear();
    made_ = false;
  }

  iterator begin() { return e_.begin(); }
  iterator end() { return e_.end(); }
  const_iterator begin() const { return e_.begin(); }
  const_iterator end() const { return e_.end(); }
  auto rbegin() { return e_.rbegin(); }
  auto rbegin() const { return e_.rbegin(); }
  size_t size() const { return e_.size(); }
  bool empty() const { return e_.empty(); }
  void clear() { e_.clear(); }
  void reserve(size_t n) { e_.reserve(n); }

  // Lookups take anything that compares with the key (a std::string_view
  // for text keys).
  template <class Q>
  iterator find(const Q& k) {
    auto it = LowerBound(k);
    return it != e_.end() && !(k < it->first) ? it : e_.end();
  }
  template <class Q>
  const_iterator find(const Q& k) const {
    return const_cast<FlatMap*>(this)->find(k);
  }
  template <class Q>
  bool contains(const Q& k) const {
    return find(k) != end();
  }
  template <class Q>
  size_t count(const Q& k) const {
    return contains(k) ? 1 : 0;
  }
  template <class Q>
  V& at(const Q& k) {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("FlatMap::at");
    return it->second;
  }
  template <class Q>
  const V& at(const Q& k) const {
    return const_cast<FlatMap*>(this)->at(k);
  }
  V& operator[](const K& k) { return try_emplace(k).first->second; }

  template <class KK, class... A>
  std::pair<iterator, bool> try_emplace(KK&& k, A&&... args) {
    auto it = LowerBound(k);
    if (it != e_.end() && !(k < it->first)) return {it, false};
    it = e_.emplace(it, std::piecewise_construct, std::forward_as_tuple(std::forward<KK>(k)),
                    std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
  }
  template <class KK, class VV>
  std::pair<iterator, bool> insert_or_assign(KK&& k, VV&& v) {
    auto [it, fresh] = try_emplace(std::forward<KK>(k), std::forward<VV>(v));
    if (!fresh) it->second = std::forward<VV>(v);
    return {it, fresh};
  }
  // As std::map's: inserts when the key is new (a key that sorts after
  // every key held, hinted with end(), goes at the end without a search).
  template <class... A>
  iterator emplace_hint(const_iterator hint, A&&... args) {
    bool at_end = hint == e_.cend();
    e_.emplace_back(std::forward<A>(args)...);  // made in place, moved only when out of order
    size_t n = e_.size();
    if (at_end && (n == 1 || e_[n - 2].first < e_[n - 1].first)) return e_.end() - 1;
    value_type e = std::move(e_.back());
    e_.pop_back();
    return try_emplace(std::move(e.first), std::move(e.second)).first;
  }
  template <class Q>
  size_t erase(const Q& k) {
    auto it = find(k);
    if (it == end()) return 0;
    e_.erase(it);
    return 1;
  }

  bool operator==(const FlatMap& o) const { return e_ == o.e_; }

  void Format(FmtState& s, char verb) const {
    // Formatted as the std::map with the same entries (rare: texts and tests).
    std::map<K, V> m(e_.begin(), e_.end());
    if (!fmt_detail::FormatCustom(s, verb, m)) fmt_detail::BadVerb(s, verb, Arg(m));
  }

 private:
  template <class Q>
  iterator LowerBound(const Q& k) {
    return std::lower_bound(e_.begin(), e_.end(), k,
                            [](const value_type& e, const Q& q) { return e.first < q; });
  }

  Entries e_;
  bool made_ = false;
};

}  // namespace lm::base
