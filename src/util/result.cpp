#include "util/result.hpp"

#include "util/file_io.hpp"

namespace tw {

std::string SystemError::text() const { return os_error_text(code); }

}  // namespace tw
