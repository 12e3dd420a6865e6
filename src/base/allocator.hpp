#pragma once
// The process's memory allocator settings, chosen once for the whole program.
//
// glibc gives each thread that allocates an arena of its own (up to eight per core), made of
// 64 MiB heaps that are unmapped as soon as they empty. Threads of the blocking pool that read
// large values one after another (results of a megabyte, a hundred of them per project) then
// map, fault in and unmap whole heaps for every batch, and spend their time in page faults.
// With a single arena every thread allocates from the main one, which grows and shrinks its
// heap at the program break and keeps what a batch freed for the next one. Two arenas are not
// enough: the pool's threads then share the second one, which unmaps its heaps as before.
//
// Thread safety: call configure_process_allocator once, at the start of main, before any
// other thread exists.

namespace pelm::allocator {

// The most arenas the process's allocator keeps.
inline constexpr int kMaxArenas = 1;

// Applies the settings above. Returns false when the allocator refused them (another allocator
// that takes no such setting, e.g. under a sanitizer); the process runs on either way.
bool configure_process_allocator();

}  // namespace pelm::allocator
