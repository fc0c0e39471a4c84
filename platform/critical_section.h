// A re-entrant lock owned by one object, and a scope lock over it.
#ifndef GRAINMERE_PLATFORM_CRITICAL_SECTION_H_
#define GRAINMERE_PLATFORM_CRITICAL_SECTION_H_

namespace grainmere {

// Owns one platform critical section: initialised by the constructor,
// deleted by the destructor. The thread that holds it may enter it again.
// Thread-safe: Enter and Leave may be called from any thread.
class CCriticalSectionHolder {
 public:
  // Initialises the critical section; throws std::bad_alloc when the
  // platform has no memory for it.
  CCriticalSectionHolder();
  // Deletes the critical section. It must not be held.
  virtual ~CCriticalSectionHolder();
  CCriticalSectionHolder(const CCriticalSectionHolder&) = delete;
  CCriticalSectionHolder& operator=(const CCriticalSectionHolder&) = delete;

  // Blocks until this thread holds the section. Throws std::bad_alloc when
  // the platform runs out of memory while waiting (the Windows section
  // makes its wait event up front, so there it never does).
  void Enter();
  // Leaves one level of holding; the calling thread must hold the section.
  void Leave();

 private:
  // storage_ holds the platform's lock object, built in place.
  alignas(16) unsigned char storage_[64];
};

// Enters a critical section for the lifetime of the object.
class CAutoCriticalSection {
 public:
  // Enters *section (see CCriticalSectionHolder::Enter for the exception).
  explicit CAutoCriticalSection(CCriticalSectionHolder* section) : section_(section) {
    section_->Enter();
  }
  // Leaves the section entered by the constructor.
  virtual ~CAutoCriticalSection() { section_->Leave(); }
  CAutoCriticalSection(const CAutoCriticalSection&) = delete;
  CAutoCriticalSection& operator=(const CAutoCriticalSection&) = delete;

 private:
  CCriticalSectionHolder* const section_;
};

}  // namespace grainmere

#endif  // GRAINMERE_PLATFORM_CRITICAL_SECTION_H_
