// Plain sample-by-sample converter that the production AudioResampler is
// checked against: every step written out as directly as possible, including
// clearing the whole work buffer before each conversion. Slow by design.
// The downmix coefficients are worked out here from each layout's speakers
// rather than copied from the converter's table.
#pragma once

#include <stdint.h>

class ReferenceResampler {
public:
    ReferenceResampler(int32_t nSrcChannels, int32_t nDstChannels, int32_t nSrcRate, int32_t nDstRate,
                       int32_t nCapacity);
    ~ReferenceResampler();

    ReferenceResampler(const ReferenceResampler&) = delete;
    ReferenceResampler& operator=(const ReferenceResampler&) = delete;

    int32_t Feed(const int16_t* pIn, int32_t nCount);
    int32_t Read(int16_t* pDest, int32_t nMax);
    int32_t GetAvailable() const { return m_nCount; }

    double GetCarry() const { return m_dCarry; }
    // A one-sample capacity has no room for the second history sample until
    // the first conversion grows the arrays; it reads as zero until then.
    int16_t GetHistory(int32_t nIndex) const {
        const int32_t i = nIndex == 0 ? 0 : 1;
        return i < m_nCapacity ? m_pWorkBuf[i] : 0;
    }
    int32_t GetCapacity() const { return m_nCapacity; }

private:
    int32_t Convert(const int16_t* pIn, int32_t nCount);
    // One downmixed sample: output channel nOut of the frame at pFrame.
    int16_t Downmix(const int16_t* pFrame, int32_t nOut) const;
    bool Converts() const;

    int16_t* m_pOutBuf;
    int16_t* m_pWorkBuf;
    int32_t m_nCapacity;
    int32_t m_nCount;
    int32_t m_nSrcChannels;
    int32_t m_nDstChannels;
    int32_t m_nSrcRate;
    int32_t m_nDstRate;
    double m_dCarry;
    int16_t m_Frame[8];  // history frame of three to eight equal channels
};
