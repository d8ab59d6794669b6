#!/usr/bin/env python3
"""The layer check on a small planted tree: a table of include lines and whether each may stand."""
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
README = '''# Tree

<!-- layers -->
```
shared/
platform/
apps/engine/base/
apps/engine/effects/
apps/engine/sources/, apps/engine/plugins/
apps/engine/runtime/ + apps/engine/control/
```
<!-- /layers -->
'''
FILES = ['shared/include/parv/Ids.h', 'platform/hal/CoreAudio.h', 'apps/engine/base/Reply.h',
         'apps/engine/effects/Mixer.h', 'apps/engine/effects/dsp/Fft.h', 'apps/engine/sources/Voice.h',
         'apps/engine/plugins/Handle.h', 'apps/engine/runtime/Runtime.h', 'apps/engine/control/Server.h']
# (file, include line, passes)
CASES = [
    ('apps/engine/effects/Mixer.cpp', '#include "base/Reply.h"', True),              # one layer down
    ('apps/engine/effects/Mixer.cpp', '#include "parv/Ids.h"', True),                # a shared root
    ('apps/engine/effects/Mixer.cpp', '#include "hal/CoreAudio.h"', True),           # the platform
    ('apps/engine/effects/Mixer.cpp', '#include "effects/dsp/Fft.h"', True),         # its own room
    ('apps/engine/effects/dsp/Fft.cpp', '#include "Fft.h"', True),                   # beside the file
    ('apps/engine/effects/Mixer.cpp', '#include "runtime/Runtime.h"', False),        # upward
    ('apps/engine/effects/Mixer.h', '  #  include "sources/Voice.h"', False),        # upward, loosely written
    ('apps/engine/base/Reply.cpp', '#include "effects/Mixer.h"', False),             # upward by one
    ('apps/engine/sources/Voice.cpp', '#include "plugins/Handle.h"', False),         # a neighbour
    ('apps/engine/runtime/Runtime.cpp', '#include "control/Server.h"', True),        # one room of three
    ('apps/engine/control/Server.cpp', '#include "runtime/Runtime.h"', True),
    ('platform/hal/CoreAudio.cpp', '#include "parv/Ids.h"', True),
    ('shared/src/Ids.cpp', '#include "hal/CoreAudio.h"', False),                     # shared above platform
    ('apps/engine/effects/Mixer.cpp', '#include <runtime/Runtime.h>', True),         # not a quoted include
    ('apps/engine/effects/Mixer.cpp', '#include "moc_Mixer.cpp"', True),             # no file of the tree
    ('apps/engine/effects/tests/MixerTest.cpp', '#include "runtime/Runtime.h"', True),  # tests include anything
]


def run(top):
    return subprocess.run([sys.executable, os.path.join(top, 'scripts', 'check-layers')], capture_output=True,
                          text=True)


def main():
    failures = 0
    for source, line, passes in CASES:
        with tempfile.TemporaryDirectory() as top:
            os.makedirs(os.path.join(top, 'scripts'))
            shutil.copy(os.path.join(HERE, '..', 'check-layers'), os.path.join(top, 'scripts', 'check-layers'))
            with open(os.path.join(top, 'README.md'), 'w') as f:
                f.write(README)
            for path in FILES + [source]:
                os.makedirs(os.path.dirname(os.path.join(top, path)), exist_ok=True)
                with open(os.path.join(top, path), 'a') as f:
                    f.write('#pragma once\n')
            with open(os.path.join(top, source), 'a') as f:
                f.write(line + '\n')
            with open(os.path.join(top, source)) as f:
                number = len(f.readlines())
            result = run(top)
            named = f'{source}:{number}:' in result.stdout
            if (result.returncode == 0) != passes or (not passes and not named):
                failures += 1
                print(f'FAILED: {source}: {line!r} should {"pass" if passes else "fail naming file and line"}; '
                      f'exit {result.returncode}\n{result.stdout}{result.stderr}')
    print(f'{len(CASES) - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
