/*
 * Turns a captured exception into text by rethrowing it; types outside std::exception get a fixed
 * text.
 */
#include "common/singleflight/singleflight.h"

#include <stdexcept>

namespace nimbra::singleflight::detail {

std::string DescribeException(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace nimbra::singleflight::detail
