#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace brisklane::test {

// A folder of the test's own under the system's temporary folder, removed with what it holds at the
// end; `path()` is empty when none could be made.
class TempFolder {
public:
    TempFolder()
    {
        std::string name = (std::filesystem::temp_directory_path() / "brisklane-test-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) m_path = name;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder()
    {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }

    std::string file(const std::string& name) const { return (m_path / name).string(); }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace brisklane::test
