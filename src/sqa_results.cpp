#include "dravena/sqa_results.hpp"
