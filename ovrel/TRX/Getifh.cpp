#include "ovrel/TRX/Getifh.h"
