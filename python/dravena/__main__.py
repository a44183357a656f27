"""`python -m dravena`: the command-line solver."""

import sys

from .cli import main

sys.exit(main())
