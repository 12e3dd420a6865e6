#pragma once
// The process's memory allocator settings, chosen once for the whole program.
//
// glibc gives each thread that allocates its own arena (up to eight per core), made of 64 MiB
// heaps that are unmapped as soon as they empty. Threads of the blocking pool that read large
// values one after another (results of a megabyte, many of them per project) then map, fault in
// and unmap whole heaps for every batch, and spend their time in page faults. A small limit on
// the number of arenas lets those threads share arenas whose memory stays in use.
//
// Thread safety: call configure_process_allocator once, at the start of main, before any
// other thread exists.

namespace pelm::allocator {

// The most arenas the process's allocator keeps.
inline constexpr int kMaxArenas = 2;

// Applies the settings above. Returns false when the allocator refused them (another allocator
// that takes no such setting, e.g. under a sanitizer); the process runs on either way.
bool configure_process_allocator();

}  // namespace pelm::allocator
