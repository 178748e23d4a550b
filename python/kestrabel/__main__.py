"""``python -m kestrabel``: the same as the ``kestrabel`` command."""

from kestrabel.cli import main

raise SystemExit(main())
