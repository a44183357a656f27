#include "dravena/ctpimc_results.hpp"
