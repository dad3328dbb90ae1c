#include "framework/entry/http/router/path.h"

namespace morra::router {
namespace internal {
namespace {

// The output of CleanPathView: unused while the result is still a prefix of
// the input; on the first differing byte (bufApp) the unchanged prefix is
// copied into the stack array, or into the heap string for long paths.
class Output {
 public:
  Output(std::string_view p, char (&stack)[128], std::string& heap)
      : p_(p), stack_(stack), heap_(heap) {}

  bool used() const { return buf_ != nullptr; }
  // Makes room for length bytes and writes the prefix of p before w.
  void start(size_t length, size_t w) {
    if (length > sizeof(stack_)) {
      heap_.assign(length, '\0');
      buf_ = heap_.data();
    } else {
      buf_ = stack_;
    }
    for (size_t i = 0; i < w; i++) buf_[i] = p_[i];
  }
  char at(size_t i) const { return buf_ != nullptr ? buf_[i] : p_[i]; }
  void set(size_t i, char c) { buf_[i] = c; }

  // Writes c at w, starting the copy only when c differs from the input.
  void bufApp(size_t w, char c) {
    if (buf_ == nullptr) {
      if (p_[w] == c) return;
      start(p_.size(), w);
    }
    buf_[w] = c;
  }

  std::string_view result(size_t w) const {
    return buf_ != nullptr ? std::string_view(buf_, w) : p_.substr(0, w);
  }

 private:
  std::string_view p_;
  char (&stack_)[128];
  std::string& heap_;
  char* buf_ = nullptr;
};

}  // namespace

std::string_view CleanPathView(std::string_view p, char (&stack)[128], std::string& heap) {
  if (p.empty()) return "/";

  Output out(p, stack, heap);
  const size_t n = p.size();
  // r: the next byte to read; w: the next byte to write.
  size_t r = 1;
  size_t w = 1;

  if (p[0] != '/') {
    r = 0;
    out.start(n + 1, 0);
    out.set(0, '/');
  }

  bool trailing = n > 1 && p[n - 1] == '/';

  while (r < n) {
    if (p[r] == '/') {
      r++;  // empty element
    } else if (p[r] == '.' && r + 1 == n) {
      trailing = true;
      r++;
    } else if (p[r] == '.' && p[r + 1] == '/') {
      r += 2;  // "." element
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 3;  // ".." element: back up to the previous "/"
      if (w > 1) {
        w--;
        while (w > 1 && out.at(w) != '/') w--;
      }
    } else {
      // A real element: add a slash if needed, then copy it.
      if (w > 1) {
        out.bufApp(w, '/');
        w++;
      }
      while (r < n && p[r] != '/') {
        out.bufApp(w, p[r]);
        w++;
        r++;
      }
    }
  }

  if (trailing && w > 1) {
    out.bufApp(w, '/');
    w++;
  }
  return out.result(w);
}

}  // namespace internal

std::string CleanPath(std::string_view p) {
  char stack[128];
  std::string heap;
  return std::string(internal::CleanPathView(p, stack, heap));
}

}  // namespace morra::router
