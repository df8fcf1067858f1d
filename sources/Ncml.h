// Virtual datasets written in NcML, the XML convention for netCDF datasets
// made of other files: a .ncml file in a served folder is a dataset named
// after it. What it may say:
// - <netcdf location="f.nc">: one file (paths relative to the .ncml file,
//   never outside the served folders; "file:" in front is allowed);
// - <attribute name value type [separator] [orgName]> adds, replaces or
//   renames a global attribute (at the top) or a variable's (inside
//   <variable>); <remove name type="attribute|variable">;
//   <variable name [orgName]> renames a variable and holds its attribute
//   edits;
// - <aggregation type="joinExisting" dimName="time">: the variables whose
//   first dimension is dimName are joined along it, file after file; the
//   others come from the first file. Its members are <netcdf location>
//   elements and <scan location [suffix] [regExp] [subdirs]> (files in name
//   order; regExp is searched for in the path below the scanned folder).
//   Members whose time coordinate has other units than the first's are
//   refused, or converted to them with timeUnitsChange="true";
// - <aggregation type="joinNew" dimName="d"> with <variableAgg name>: a new
//   outer dimension d, one step per file, for the variables named; its
//   coordinate is Float64 from every <netcdf coordValue> when all are
//   numbers, String when they are not, else Int32 positions 0, 1, ...;
// - <aggregation type="union">: the variables (and global attributes) of
//   several files, the first file's where two have one name.
// Every other element or attribute is refused with an error naming it and
// its line, as is a member that cannot be opened or whose variables differ
// in type or shape from the first file's.
//
// A folder's defaults: a file _folder.ncml holding <attribute> elements
// (and <variable name> elements holding <attribute>s) gives every dataset in
// its folder and below those attributes, unless the dataset has its own;
// the nearest folder's file counts first.
//
// The member files of aggregations stay open between requests (up to a
// bound, the least recently used closed first), and the shape and
// coordinate values of each are kept while its size and modification time
// stay the same.
#ifndef ZEZAVU_SOURCES_NCML_H
#define ZEZAVU_SOURCES_NCML_H

#include <string>
#include <vector>

#include "DatasetSource.h"
#include "OpenBeneath.h"

namespace zezavu_server {

// A file or folder an NcML dataset was built from, with its size (0 for a
// folder) and modification time (ns) then: while every one is the same,
// so is the dataset.
struct NcmlInput {
    std::string path;
    long long size = -1;  // -1: it was not there
    long long mtime = 0;
};

// The name of the file holding a folder's defaults.
extern const char kFolderDefaults[];  // "_folder.ncml"

// The dataset that the NcML file at path describes, named name. Locations
// must resolve inside one of roots (folders). Errors are zezavu::Error with
// cannot_read_file, naming the .ncml file (by its name), the line and, for a
// member, the member as the .ncml file names it. On success *newest is the
// latest modification time (ns) of the .ncml file and its members, *tag a
// digest of the members' sizes and times, for validators, and *inputs the
// members and scanned folders. With fd >= 0 the .ncml file is read through
// fd (opened and checked by the caller), not looked up by path.
// Every member, named by a location or found by a scan, is opened beneath
// roots when it is read: a link among them that leads outside is refused
// (a location) or left out (a scan).
Dataset open_ncml(const std::string& path, const std::string& name, const std::vector<std::string>& roots,
                  long long* newest = nullptr, std::string* tag = nullptr, int fd = -1,
                  std::vector<NcmlInput>* inputs = nullptr);

// Applies the _folder.ncml files of path's folder and of those above it up
// to root (included) to dds, each opened through beneath. Returns a digest
// of those files' sizes and times (empty when there are none). Throws
// Error naming the file and line of a broken one, or one that beneath
// refuses (a link to outside).
std::string apply_folder_defaults(zezavu::DDS& dds, const std::string& path, const std::string& root,
                                  const Beneath& beneath = Beneath());

// Makes every aggregation look at its members again at its next open (a
// catalogue request does this): files added to a scanned folder join, and
// the kept shapes of changed members are read again. Between such
// requests an aggregation of classic-format files is reused for up to its
// recheckEvery time (1 second unless given), since looking at hundreds of
// members costs more than reading one of them.
void recheck_ncml();

// The number of member files kept open (512 unless set).
void set_ncml_open_files(size_t n);
// Closes every member file kept open and forgets their shapes, as if none
// had been read (for measurements of a first request).
void forget_ncml_members();

}  // namespace zezavu_server

#endif  // ZEZAVU_SOURCES_NCML_H
