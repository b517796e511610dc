// Named text settings of one link type, read and written by the link libraries and the message
// layer. A memory overlay of volatile values (never stored) lies over the store; the factory
// holds a global overlay whose values apply to every link without a value of its own. Link
// libraries reach their settings through a_profile_rw_access. Objects are thread-compatible.
#pragma once
#include <cstddef>
#include <string>

#include "msglink.h"
#include "utils/containers/skiplist.h"

class LinkSettings {
  public:
    virtual ~LinkSettings() = default;
    // At most size - 1 characters, always terminated; an absent name gives the empty text.
    virtual void readSetting(const char* name, char* buffer, size_t size) = 0;
    virtual void writeSetting(const char* name, const char* value) = 0;
    virtual void writeVolatileSetting(const char* name, const char* value) = 0;
};

// Owned copies of a name and its value; names compare without regard to case.
class RemoteSetting : public SkipListEntry {
  public:
    RemoteSetting(const char* name, const char* value);
    ~RemoteSetting() override;
    bool ok() const { return name_ != nullptr && value_ != nullptr; }
    const char* name() const { return name_; }
    const char* value() const { return value_; }
    void** getKey() override { return reinterpret_cast<void**>(name_); }
    void freeKey(void**) override {}
    int compare(void** key) override;

  private:
    char* name_;
    char* value_;
};

class MemorySettings : public LinkSettings {
  public:
    ~MemorySettings() override;
    void readSetting(const char* name, char* buffer, size_t size) override;
    void writeSetting(const char* name, const char* value) override { writeVolatileSetting(name, value); }
    // An empty value removes the entry.
    void writeVolatileSetting(const char* name, const char* value) override;
    // Walks the entries in name order.
    class Enumerator {
      public:
        explicit Enumerator(MemorySettings* s) : finger_(&s->list_) { finger_.moveToFront(); }
        // Null at the end.
        RemoteSetting* next() { return static_cast<RemoteSetting*>(finger_.moveForward()); }

      private:
        SkipListFinger finger_;
    };

  private:
    SkipList list_;
};

class LinkSettingsWithMemoryOverlay : public LinkSettings {
  public:
    void writeVolatileSetting(const char* name, const char* value) override {
        overlay_.writeVolatileSetting(name, value);
    }

  protected:
    MemorySettings overlay_;
};

// Settings from environment variables named as the setting (not qualified by the link type).
class RegistrySettings : public LinkSettingsWithMemoryOverlay {
  public:
    explicit RegistrySettings(const char* type_name);
    void readSetting(const char* name, char* buffer, size_t size) override;
    // Nothing is stored: only the overlay's value goes.
    void writeSetting(const char* name, const char* value) override;
    const char* type_name() const { return type_; }
    // The environment variable that holds a link type's setting.
    static std::string EnvironmentName(const char* type_name, const char* setting);

  private:
    char type_[20];
};

class LinkSettingsFactory {
  public:
    virtual ~LinkSettingsFactory() = default;
    // The caller owns the result; null when no memory.
    virtual LinkSettings* buildLinkSettings(const char* type_name) = 0;
    // An empty value removes the global one.
    virtual void writeGlobalOverlaySetting(const char* name, const char* value);
    // A global value reaches a link's overlay where the link has no value of its own.
    virtual void initOverlaySettings(LinkSettings* settings);

  protected:
    MemorySettings global_;
};

class RegistrySettingsFactory : public LinkSettingsFactory {
  public:
    LinkSettings* buildLinkSettings(const char* type_name) override;
};

// The access table over a settings object (a LinkSettings*), which it owns from here on; null for
// a null object or no memory. The table's functions may be called from a link library.
a_profile_rw_access* ProfileAccessInit(LinkSettings* settings);
void ProfileAccessFini(a_profile_rw_access* access);
