// A list that keeps insertion order with an index from address to entry:
// the shape of every list of the DHCP server (free, wait, Inure, use).
// An address stands at most once: adding it again replaces the old entry
// and moves it to the new place, so the index never points at a dead entry.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "console/ControlFrame.h"

namespace zr::dhcp {

inline uint32_t AddressOf(uint32_t address) { return address; }
inline uint32_t AddressOf(const console::LeaseRecord& lease) { return lease.address; }

template <class T>
class IndexedList {
 public:
  using Iterator = typename std::list<T>::iterator;
  using ConstIterator = typename std::list<T>::const_iterator;

  void PushBack(T value) {
    Erase(AddressOf(value));
    items_.push_back(std::move(value));
    index_[AddressOf(items_.back())] = std::prev(items_.end());
  }
  void PushFront(T value) {
    Erase(AddressOf(value));
    items_.push_front(std::move(value));
    index_[AddressOf(items_.front())] = items_.begin();
  }
  // Removes and returns the last entry.
  std::optional<T> PopBack() {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.back());
    index_.erase(AddressOf(value));
    items_.pop_back();
    return value;
  }
  T* Find(uint32_t address) {
    auto it = index_.find(address);
    return it == index_.end() ? nullptr : &*it->second;
  }
  const T* Find(uint32_t address) const {
    auto it = index_.find(address);
    return it == index_.end() ? nullptr : &*it->second;
  }
  bool Contains(uint32_t address) const { return index_.count(address) != 0; }
  // The removed entry, or nothing when the address is not on the list.
  std::optional<T> Erase(uint32_t address) {
    auto it = index_.find(address);
    if (it == index_.end()) return std::nullopt;
    T value = std::move(*it->second);
    items_.erase(it->second);
    index_.erase(it);
    return value;
  }
  void Clear() {
    items_.clear();
    index_.clear();
  }
  size_t Size() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  Iterator begin() { return items_.begin(); }
  Iterator end() { return items_.end(); }
  ConstIterator begin() const { return items_.begin(); }
  ConstIterator end() const { return items_.end(); }

 private:
  std::list<T> items_;
  std::unordered_map<uint32_t, Iterator> index_;
};

}  // namespace zr::dhcp
