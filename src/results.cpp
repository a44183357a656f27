#include "dravena/results.hpp"
