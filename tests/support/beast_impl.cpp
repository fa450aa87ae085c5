// Beast is compiled separately: its implementation goes into the test
// support library once, here.
#include <boost/beast/src.hpp>
