// The Fortran entry points of LAPACK and BLAS used by the regression solvers, and the size checks they need.
#pragma once

#include <climits>
#include <cstddef>
#include <string>

#include "imputer/errors.hpp"

extern "C" {
// Character arguments carry their hidden Fortran lengths at the end of the list.
void dgelsd_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b, const int* ldb,
             double* s, const double* rcond, int* rank, double* work, const int* lwork, int* iwork, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda, double* s,
             double* u, const int* ldu, double* vt, const int* ldvt, double* work, const int* lwork, int* info,
             std::size_t jobu_len, std::size_t jobvt_len);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, std::size_t uplo_len);
void dpocon_(const char* uplo, const int* n, const double* a, const int* lda, const double* anorm, double* rcond,
             double* work, int* iwork, int* info, std::size_t uplo_len);
void dpotrs_(const char* uplo, const int* n, const int* nrhs, const double* a, const int* lda, double* b,
             const int* ldb, int* info, std::size_t uplo_len);
void dsyrk_(const char* uplo, const char* trans, const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* beta, double* c, const int* ldc, std::size_t uplo_len, std::size_t trans_len);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
            const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
void openblas_set_num_threads(int num_threads);
void dgemv_(const char* trans, const int* m, const int* n, const double* alpha, const double* a, const int* lda,
            const double* x, const int* incx, const double* beta, double* y, const int* incy, std::size_t trans_len);
}

namespace imputer::mice::backend::lapack {

// Keeps OpenBLAS on the calling thread. With threads of its own it splits a product by the number of CPUs, and the
// last bits of a least-squares or ridge fit would then differ from machine to machine. The solvers' products are
// tall and narrow, where those threads gain little, and the worker pool already runs the columns in parallel.
// The setting is process-wide; it is made once, before the first LAPACK or BLAS call of the solvers.
inline void run_on_calling_thread() {
  static const bool set = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)set;
}

// LAPACK and BLAS take their dimensions as 32-bit Fortran integers.
inline int dimension(std::size_t value, const char* what) {
  if (value > static_cast<std::size_t>(INT_MAX))
    throw InternalError(std::string(what) + " of " + std::to_string(value) + " exceeds the range of LAPACK");
  return static_cast<int>(value);
}

// y = Aᵀ · x for the column-major m x n matrix A (leading dimension lda): y has n entries, x has m.
inline void gemv_transposed(std::size_t m, std::size_t n, const double* a, std::size_t lda, const double* x,
                            double* y) {
  if (m == 0 || n == 0) {
    for (std::size_t i = 0; i < n; ++i) y[i] = 0.0;
    return;
  }
  const int rows = dimension(m, "matrix rows");
  const int cols = dimension(n, "matrix columns");
  const int leading = dimension(lda, "leading dimension");
  const double one = 1.0, zero = 0.0;
  const int step = 1;
  dgemv_("T", &rows, &cols, &one, a, &leading, x, &step, &zero, y, &step, 1);
}

}  // namespace imputer::mice::backend::lapack
