#pragma once

// The file operations this process has made so far (see
// file_operation_crash_points.cpp).
long long fileOperationCount();
// The bytes this process has written to files so far.
long long fileBytesWritten();
