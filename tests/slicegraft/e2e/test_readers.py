"""Output series read by tools we did not write: dcm2niix converts them to
NIfTI with the written voxels, and dciodvfy finds nothing in them that it
does not also find in their references."""

import unittest

import numpy as np

import fixtures as F


class IndependentReaders(F.Case):

    def test_dcm2niix_and_dciodvfy(self):
        # (name, sample, frames, echoes, voxel type, big endian, options, -s)
        cases = [
            ('one frame', 'MR_small.dcm', 1, 1, np.float32, False, [], None),
            ('rescaled CT, flipped', 'CT_small.dcm', 1, 1, np.int16, True, ['-x', '-y'], None),
            ('dynamic, scaled', 'MR_small.dcm', 3, 1, np.float32, False, ['-s', '4095'], 4095),
            ('multi-echo', 'MR_small_implicit.dcm', 1, 2, np.float64, True, ['-z'], None),
            ('big endian reference', 'MR_small_bigendian.dcm', 1, 1, np.int16, False,
             ['-p', 'Doe^Jane', '-d', 'grafted', '-n', '12'], None),
        ]
        for name, source, frames, echoes, dtype, big, args, smax in cases:
            with self.subTest(case=name):
                self.setUp()
                n = 128 if source.startswith('CT') else 64
                ref = F.make_series(self.path('ref'), 6, frames=frames, echoes=echoes,
                                    source=source, descending=big)
                vols = [F.phantom(6, n, n, seed=40 + f, dtype=dtype) for f in range(frames * echoes)]
                F.write_analyze(self.path('vol'), vols if len(vols) > 1 else vols[0], big_endian=big)
                self.run_ok(args + ['-o', 'out', 'ref', 'vol.hdr'])
                flips = ('-x' in args, '-y' in args, '-z' in args)
                overrides = {}
                if '-p' in args:
                    overrides = {'PatientName': 'Doe^Jane', 'SeriesDescription': 'grafted',
                                 'SeriesNumber': '12'}
                F.verify_output(self, self.path('out'), ref, vols, smax=smax, flips=flips,
                                overrides=overrides)
                F.verify_dcm2niix(self, self.path('out'), ref, self.tmp)
                F.verify_dciodvfy(self, self.path('out'), ref)


if __name__ == '__main__':
    unittest.main()
