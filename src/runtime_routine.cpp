#include "runtime_routine.hpp"

#include <array>
#include <new>
#include <utility>

namespace quorvex::runtime {
namespace {

// Blocks are kept in classes of 64 bytes up to 2 KiB; larger frames come
// from the heap each time.
constexpr std::size_t frame_granule = 64;
constexpr std::size_t frame_classes = 32;

struct FreeFrame {
  FreeFrame* next;
};

// The thread's free blocks, returned to the heap when the thread ends.
struct FreeFrames {
  std::array<FreeFrame*, frame_classes> heads{};
  ~FreeFrames() {
    for (FreeFrame* head : heads) {
      while (head != nullptr) ::operator delete(std::exchange(head, head->next));
    }
  }
};
thread_local FreeFrames free_frames;

std::size_t frame_class(std::size_t size) { return (size + frame_granule - 1) / frame_granule - 1; }

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t index = frame_class(size);
  if (index >= frame_classes) return ::operator new(size);
  if (FreeFrame* frame = free_frames.heads[index]) {
    free_frames.heads[index] = frame->next;
    return frame;
  }
  return ::operator new((index + 1) * frame_granule);
}

void free_frame(void* frame, std::size_t size) noexcept {
  const std::size_t index = frame_class(size);
  if (index >= frame_classes) {
    ::operator delete(frame);
    return;
  }
  auto* block = static_cast<FreeFrame*>(frame);
  block->next = free_frames.heads[index];
  free_frames.heads[index] = block;
}

}  // namespace quorvex::runtime
