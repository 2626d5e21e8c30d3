#pragma once
// Helpers shared by the route-table library's source files (way_book.cpp, way_book_cmd.cpp).
#include <exception>
#include <initializer_list>
#include <string>

#include "package/logging.h"

namespace trelmark::way_book_util {

logging::Logger& log();
// Joins path components with one "/"; a component that ends in "/" gets none
// added, and an empty last component leaves a trailing "/".
std::string joinComponents(std::initializer_list<std::string> parts);
// A snapshot tag names a folder under rt/: never a path of its own.
void checkTag(const std::string& tag);
std::string failureText(const std::exception& e);
// The VPC id when it is safe as one path segment; throws otherwise.
const std::string& checkedVpcId(const std::string& vpc_id);
// The folder of a snapshot's table files for a layout version ("v1": under the VPC's folder).
std::string snapshotFolder(const std::string& backupdir, const std::string& vpc_id, const std::string& tag,
                           const std::string& version);

}  // namespace trelmark::way_book_util
