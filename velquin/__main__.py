import sys

from velquin.cli import main

sys.exit(main())
