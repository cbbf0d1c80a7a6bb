// Reference for the gfc benchmark: N4 bias field correction of one volume.
//   n4 <input> <mask> <corrected> <field> [threads]
// Input and mask are any format the toolkit reads (the benchmark uses
// NIfTI); voxels where the mask is non-zero take part.  Writes the corrected
// volume and the multiplicative bias field (exp of the log field) at full
// resolution.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "itkBSplineControlPointImageFilter.h"
#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkImageFileWriter.h"
#include "itkMultiThreaderBase.h"
#include "itkN4BiasFieldCorrectionImageFilter.h"
#include "itkShrinkImageFilter.h"

using Image = itk::Image<float, 3>;
using Mask = itk::Image<unsigned char, 3>;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: n4 <input> <mask> <corrected> <field> [threads]\n");
    return 2;
  }
  if (argc > 5)
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(std::atoi(argv[5]));
  try {
    auto input = itk::ReadImage<Image>(argv[1]);
    auto mask = itk::ReadImage<Mask>(argv[2]);

    // The usual set-up: fit on a copy shrunk by 4, four levels of 50
    // iterations, then evaluate the field at full resolution.
    constexpr unsigned kShrink = 4;
    auto shrinkImage = itk::ShrinkImageFilter<Image, Image>::New();
    shrinkImage->SetInput(input);
    shrinkImage->SetShrinkFactors(kShrink);
    auto shrinkMask = itk::ShrinkImageFilter<Mask, Mask>::New();
    shrinkMask->SetInput(mask);
    shrinkMask->SetShrinkFactors(kShrink);

    using N4 = itk::N4BiasFieldCorrectionImageFilter<Image, Mask, Image>;
    auto n4 = N4::New();
    n4->SetInput(shrinkImage->GetOutput());
    n4->SetMaskImage(shrinkMask->GetOutput());
    n4->SetMaskLabel(1);
    N4::VariableSizeArrayType iterations(4);
    iterations.Fill(50);
    n4->SetMaximumNumberOfIterations(iterations);
    n4->SetNumberOfFittingLevels(4);
    n4->SetConvergenceThreshold(0.001);
    n4->Update();

    // The log field's control points, evaluated on the full grid.
    using Lattice = N4::BiasFieldControlPointLatticeType;
    using Scalar = itk::Image<itk::Vector<float, 1>, 3>;
    auto bspline = itk::BSplineControlPointImageFilter<Lattice, Scalar>::New();
    bspline->SetInput(n4->GetLogBiasFieldControlPointLattice());
    bspline->SetSplineOrder(n4->GetSplineOrder());
    bspline->SetSize(input->GetLargestPossibleRegion().GetSize());
    bspline->SetOrigin(input->GetOrigin());
    bspline->SetSpacing(input->GetSpacing());
    bspline->SetDirection(input->GetDirection());
    bspline->Update();

    auto field = Image::New();
    field->CopyInformation(input);
    field->SetRegions(input->GetLargestPossibleRegion());
    field->Allocate();
    auto corrected = Image::New();
    corrected->CopyInformation(input);
    corrected->SetRegions(input->GetLargestPossibleRegion());
    corrected->Allocate();
    const auto* logField = bspline->GetOutput()->GetBufferPointer();
    const float* in = input->GetBufferPointer();
    float* f = field->GetBufferPointer();
    float* c = corrected->GetBufferPointer();
    const size_t n = input->GetLargestPossibleRegion().GetNumberOfPixels();
    for (size_t i = 0; i < n; ++i) {
      f[i] = std::exp(logField[i][0]);
      c[i] = in[i] / f[i];
    }
    itk::WriteImage(corrected, argv[3]);
    itk::WriteImage(field, argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "n4: %s\n", e.what());
    return 1;
  }
  return 0;
}
