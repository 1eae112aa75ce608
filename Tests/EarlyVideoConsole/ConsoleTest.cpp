#include "EarlyVideoBench.h"
